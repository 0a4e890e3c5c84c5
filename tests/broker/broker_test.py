#!/usr/bin/env python3
"""The provider library in a real CIM broker (sfcb), on the simulated host.

    broker_test.py build          builds sfcb once into the cache (no-op later)
    broker_test.py builtin        the built-in scenario: statuses of every
                                  instance operation, one load, the idle
                                  clean-up, the agent's start-up, shutdown
    broker_test.py no-devices     a host with no supported card: the agent
                                  gives up, the provider keeps answering, and
                                  shutdown still completes

The broker loads the library it is given as its provider; our preload library
(LD_PRELOAD, see host_preload.cpp) binds it to the simulated host before the
factory runs, and echoes the host's log into a file this script reads.

Exit status: 0 passed, 1 failed, 77 skipped (the broker cannot be built).
"""

import argparse
import ctypes
import fcntl
import html
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

SKIP = 77
CLASS = "Orvekcim_DeviceSensor"
NAMESPACE = "root/cimv2"

# Lines the provider logs (provider/provider_entry_points.cpp).
INIT_LINE = "orvekcim:Orvekcim_DeviceSensorProviderInit:  initialize the  Provider."
JOIN_LINE = re.compile(r"orvekcim:Orvekcim_DeviceSensorProviderCleanup: completed join with thread \d+")
NO_DEVICES_LINE = "No devices to poll"

# Idle clean-up after this many seconds without requests, checked this often.
SAMPLE_INTERVAL = 2
TIMEOUT_INTERVAL = 5

# Bounds on waits. Generous, for a busy machine; each one ends the test.
REQUEST_TIMEOUT = 30      # one CIM request
READY_TIMEOUT = 60        # sfcbd answering after its start
LOG_TIMEOUT = 60          # a line to appear in a log
IDLE_TIMEOUT = 90         # the idle clean-up to happen
SHUTDOWN_BUDGET = 15      # SIGTERM to sfcbd's exit: "a few seconds", with room
LOCK_TIMEOUT = 300        # another broker test on this machine holding the prefix
BUILD_TIMEOUT = 1200      # building sfcb (about 45 s on 2 cores)
CASE_TIMEOUT = 540        # a whole case; below its ctest TIMEOUT, so clean-up still runs


class Failed(Exception):
    pass


class Skipped(Exception):
    pass


class NoAnswer(Failed):
    """A request that got no answer at all (refused, reset or timed out)."""


def say(text):
    print(text, flush=True)


def wait_for(what, predicate, timeout, period=0.2):
    """Polls until predicate() gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failed(f"timed out after {timeout} s waiting for {what}")
        time.sleep(period)


def check(condition, message):
    if not condition:
        raise Failed(message)


# --- the broker installation ------------------------------------------------

def broker_prefix():
    if os.environ.get("ORVEK_SFCB_PREFIX"):
        return os.environ["ORVEK_SFCB_PREFIX"]
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "orvek", "sfcb-1.3.18")


class PrefixLock:
    """One broker test at a time per installed prefix, across processes: a
    second sfcbd from the same prefix takes over the first one's semaphores,
    and two builds into one prefix would mix."""

    def __init__(self, prefix):
        os.makedirs(os.path.dirname(prefix), exist_ok=True)
        self.path = prefix + ".lock"
        self.fd = None

    def __enter__(self):
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        deadline = time.monotonic() + LOCK_TIMEOUT
        waited = False
        while True:
            try:
                fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return self
            except BlockingIOError:
                if not waited:
                    say(f"waiting for another broker test on this machine ({self.path})")
                    waited = True
                if time.monotonic() >= deadline:
                    os.close(self.fd)
                    raise Failed(f"{self.path} still locked after {LOCK_TIMEOUT} s")
                time.sleep(0.5)

    def __exit__(self, *exc):
        os.close(self.fd)


def have_c_compiler():
    return any(shutil.which(cc) for cc in ("cc", "gcc"))


def ensure_broker(source_dir, prefix):
    """Builds sfcb into prefix unless it is there already. Call under the lock."""
    build_sh = os.path.join(source_dir, "build.sh")
    tools = ("sbin/sfcbd", "bin/sfcbmof", "share/sfcb/default.reg")
    if not os.path.isfile(build_sh):
        # A checkout away from the broker's source still uses a broker built
        # into the cache before.
        if all(os.path.exists(os.path.join(prefix, tool)) for tool in tools):
            say(f"no {build_sh}: using the broker already built in {prefix}")
            return
        raise Skipped(f"cannot build the sfcb broker: no {build_sh} and none built in {prefix}")
    started = time.monotonic()
    # A session of its own, so a build that overruns is ended whole (make,
    # the compilers) and not just its shell.
    build = subprocess.Popen(["sh", build_sh, prefix], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL,
                             start_new_session=True)
    try:
        output, _ = build.communicate(timeout=BUILD_TIMEOUT)
    except BaseException as e:
        os.killpg(build.pid, signal.SIGKILL)
        build.wait()
        if isinstance(e, subprocess.TimeoutExpired):
            raise Failed(f"building sfcb took more than {BUILD_TIMEOUT} s")
        raise
    output = output.strip()
    if build.returncode != 0:
        if not have_c_compiler():
            raise Skipped(f"cannot build the sfcb broker: no C compiler\n{output}")
        raise Failed(f"building sfcb failed (status {build.returncode}):\n{output}")
    for tool in tools:
        check(os.path.exists(os.path.join(prefix, tool)), f"sfcb build left no {tool} in {prefix}")
    say(f"{output} [{time.monotonic() - started:.1f} s]")


# --- CIM-XML ----------------------------------------------------------------

def esc(text):
    return html.escape(str(text), quote=True)


def namespace_xml():
    parts = "".join(f'<NAMESPACE NAME="{esc(p)}"/>' for p in NAMESPACE.split("/"))
    return f"<LOCALNAMESPACEPATH>{parts}</LOCALNAMESPACEPATH>"


def class_name_param():
    return f'<IPARAMVALUE NAME="ClassName"><CLASSNAME NAME="{CLASS}"/></IPARAMVALUE>'


SENSOR_ID = "0000:03:00.0/0"


def instance_name_xml():
    return (f'<INSTANCENAME CLASSNAME="{CLASS}"><KEYBINDING NAME="DeviceID">'
            f'<KEYVALUE VALUETYPE="string">{esc(SENSOR_ID)}</KEYVALUE></KEYBINDING></INSTANCENAME>')


def instance_xml():
    return (f'<INSTANCE CLASSNAME="{CLASS}">'
            f'<PROPERTY NAME="DeviceID" TYPE="string"><VALUE>{esc(SENSOR_ID)}</VALUE></PROPERTY>'
            f'<PROPERTY NAME="CurrentReading" TYPE="sint32"><VALUE>45</VALUE></PROPERTY>'
            f'</INSTANCE>')


# Every instance operation with the parameters it is sent with.
OPERATION_PARAMS = {
    "EnumerateInstanceNames": lambda: class_name_param(),
    "EnumerateInstances": lambda: class_name_param(),
    "GetInstance": lambda: f'<IPARAMVALUE NAME="InstanceName">{instance_name_xml()}</IPARAMVALUE>',
    "CreateInstance": lambda: f'<IPARAMVALUE NAME="NewInstance">{instance_xml()}</IPARAMVALUE>',
    "ModifyInstance": lambda: (f'<IPARAMVALUE NAME="ModifiedInstance"><VALUE.NAMEDINSTANCE>'
                               f'{instance_name_xml()}{instance_xml()}</VALUE.NAMEDINSTANCE>'
                               f'</IPARAMVALUE>'),
    "DeleteInstance": lambda: f'<IPARAMVALUE NAME="InstanceName">{instance_name_xml()}</IPARAMVALUE>',
    "ExecQuery": lambda: ('<IPARAMVALUE NAME="QueryLanguage"><VALUE>WQL</VALUE></IPARAMVALUE>'
                          f'<IPARAMVALUE NAME="Query"><VALUE>SELECT * FROM {CLASS}</VALUE>'
                          '</IPARAMVALUE>'),
}

# What a client sees for each operation. The provider answers CMPI_RC_OK
# without results to the reading operations and CMPI_RC_ERR_NOT_SUPPORTED to
# the writing ones; the broker turns an OK GetInstance with no instance into
# CIM_ERR_NOT_FOUND. (code, returned objects); code 0: no ERROR element.
CIM_ERR_NOT_FOUND = 6
CIM_ERR_NOT_SUPPORTED = 7
EXPECTED = {
    "EnumerateInstanceNames": (0, 0),
    "EnumerateInstances": (0, 0),
    "GetInstance": (CIM_ERR_NOT_FOUND, 0),
    "CreateInstance": (CIM_ERR_NOT_SUPPORTED, 0),
    "ModifyInstance": (CIM_ERR_NOT_SUPPORTED, 0),
    "DeleteInstance": (CIM_ERR_NOT_SUPPORTED, 0),
    "ExecQuery": (0, 0),
}


class Answer:
    def __init__(self, code, description, returned, seconds):
        self.code, self.description, self.returned, self.seconds = code, description, returned, seconds

    def __str__(self):
        if self.code:
            return f"error {self.code} ({self.description})"
        return f"ok, {self.returned} objects"


def cim_request(port, method, params, timeout=REQUEST_TIMEOUT):
    body = ('<?xml version="1.0" encoding="utf-8"?>'
            '<CIM CIMVERSION="2.0" DTDVERSION="2.0"><MESSAGE ID="1" PROTOCOLVERSION="1.0">'
            f'<SIMPLEREQ><IMETHODCALL NAME="{method}">{namespace_xml()}{params}</IMETHODCALL>'
            '</SIMPLEREQ></MESSAGE></CIM>')
    headers = {
        "Content-Type": 'application/xml; charset="utf-8"',
        "CIMOperation": "MethodCall",
        "CIMMethod": method,
        "CIMObject": NAMESPACE.replace("/", "%2F"),
    }
    started = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("POST", "/cimom", body.encode(), headers)
        response = connection.getresponse()
        data = response.read()
    except (OSError, http.client.HTTPException) as e:
        raise NoAnswer(f"{method}: no answer within {timeout} s ({e.__class__.__name__}: {e})")
    finally:
        connection.close()
    seconds = time.monotonic() - started
    if response.status != 200:
        raise Failed(f"{method}: HTTP {response.status} {response.reason}: {data[:300]!r}")
    try:
        root = ET.fromstring(data)
    except ET.ParseError as e:
        raise Failed(f"{method}: answer is not XML ({e}): {data[:300]!r}")
    reply = root.find("./MESSAGE/SIMPLERSP/IMETHODRESPONSE")
    if reply is None or reply.get("NAME") != method:
        raise Failed(f"{method}: no IMETHODRESPONSE for it in {data[:300]!r}")
    error = reply.find("ERROR")
    if error is not None:
        return Answer(int(error.get("CODE")), error.get("DESCRIPTION", ""), 0, seconds)
    value = reply.find("IRETURNVALUE")
    return Answer(0, "", 0 if value is None else len(list(value)), seconds)


def check_operations(port, names=None):
    """Sends each instance operation once; every answer must be the expected one."""
    problems = []
    for method in names or OPERATION_PARAMS:
        answer = cim_request(port, method, OPERATION_PARAMS[method]())
        code, returned = EXPECTED[method]
        say(f"  {method}: {answer} [{answer.seconds:.2f} s]")
        if (answer.code, answer.returned) != (code, returned):
            problems.append(f"{method}: got {answer}, expected "
                            f"{'error %d' % code if code else 'ok, %d objects' % returned}")
    if problems:
        raise Failed("unexpected answers:\n  " + "\n  ".join(problems))


# --- processes ----------------------------------------------------------------

def stat_fields(pid):
    """/proc/PID/stat from the state on (state, ppid, ...); None when gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    # The command name may hold blanks and parentheses: fields follow the last ')'.
    return stat[stat.rindex(")") + 2:].split()


def parent_of(pid):
    fields = stat_fields(pid)
    return None if fields is None else int(fields[1])


def start_time(pid):
    fields = stat_fields(pid)
    return None if fields is None else int(fields[19])


def alive(pid):
    fields = stat_fields(pid)
    return fields is not None and fields[0] not in ("Z", "X")


def descendants(root):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            ppid = parent_of(int(entry))
            if ppid is not None:
                children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def become_subreaper():
    """Orphans of the broker (its processes left behind when it ends) become
    ours, so they are reaped here and not left as zombies of an init that
    may never reap them."""
    PR_SET_CHILD_SUBREAPER = 36
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def reap_orphans():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


# --- one broker run -------------------------------------------------------------

class Broker:
    """sfcbd from the installed prefix with a configuration, registration and
    provider folder of its own under a temporary folder."""

    def __init__(self, args, prefix, scenario):
        self.args, self.prefix, self.scenario = args, prefix, scenario
        self.tmp = tempfile.mkdtemp(prefix="orvek-broker-")
        self.providers = os.path.join(self.tmp, "providers")
        self.registration = os.path.join(self.tmp, "registration")
        self.host_log = os.path.join(self.tmp, "host.log")
        self.trace = os.path.join(self.tmp, "trace.log")
        self.stderr_path = os.path.join(self.tmp, "sfcbd.log")
        self.process = None
        self.port = None
        self.known = {}  # every process of the broker seen so far: pid -> start time

    # -- set-up
    def install(self):
        for path in (self.args.provider, self.args.vmkmgmt, self.args.preload):
            check(os.path.isfile(path), f"no {path}")
        os.makedirs(self.providers)
        os.makedirs(self.registration)
        shutil.copy(self.args.provider, os.path.join(self.providers, "liborvekcimprovider.so"))
        # The stand-in under the soname the library asks for; found through
        # LD_LIBRARY_PATH, as the broker does not search its provider folders
        # for a provider's own dependencies.
        shutil.copy(self.args.vmkmgmt, os.path.join(self.providers, "libvmkmgmt.so.0"))

        stanzas = default_stanzas(os.path.join(self.prefix, "share/sfcb/default.reg"),
                                  ("$ClassProvider$", "$DefaultProvider$"))
        with open(os.path.join(self.args.registration, "orvekcim.reg")) as f:
            ours = f.read()
        with open(os.path.join(self.registration, "providerRegister"), "w") as f:
            f.write(stanzas + "\n" + ours)

        mof = subprocess.run(
            [os.path.join(self.prefix, "bin/sfcbmof"), "-d",
             os.path.join(self.registration, "repository"), "-n", NAMESPACE, "-o", "classSchemas",
             os.path.join(self.args.registration, "orvekcim.mof")],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120,
            stdin=subprocess.DEVNULL)
        check(mof.returncode == 0, f"sfcbmof failed (status {mof.returncode}):\n{mof.stdout}")

    def write_config(self):
        config = {
            "enableHttp": "true",
            "httpPort": self.port,
            "httpLocalOnly": "true",
            "enableHttps": "false",
            "doBasicAuth": "false",
            "enableInterOp": "false",
            "httpProcs": 2,
            "registrationDir": self.registration,
            "providerDirs": f"{self.providers} {os.path.join(self.prefix, 'lib/sfcb')}",
            "localSocketPath": os.path.join(self.tmp, "sfcbLocalSocket"),
            "providerSampleInterval": SAMPLE_INTERVAL,
            "providerTimeoutInterval": TIMEOUT_INTERVAL,
            "traceFile": self.trace,
            "traceLevel": 1,
            "traceMask": 67,  # providerMgr | providerDrv | ProviderInstMgr
        }
        path = os.path.join(self.tmp, "sfcb.cfg")
        with open(path, "w") as f:
            for key, value in config.items():
                f.write(f"{key}: {value}\n")
        return path

    # -- start and stop
    def start(self):
        for attempt in range(3):
            self.port = free_port()
            config = self.write_config()
            env = dict(os.environ)
            # The broker's own libraries are opened by bare name from its
            # library folder, which the interposed dlopen no longer finds
            # through the broker's run path.
            env["LD_LIBRARY_PATH"] = ":".join(
                [self.providers, os.path.join(self.prefix, "lib/sfcb")]
                + ([env["LD_LIBRARY_PATH"]] if env.get("LD_LIBRARY_PATH") else []))
            env["LD_PRELOAD"] = self.args.preload
            env["ORVEK_BROKER_HOST_LOG"] = self.host_log
            env["ORVEK_BROKER_SCENARIO"] = self.scenario or ""
            env["ORVEK_BROKER_HOST_ROOT"] = os.path.join(self.tmp, "host-root")
            with open(self.stderr_path, "a") as err:
                self.process = subprocess.Popen(
                    [os.path.join(self.prefix, "sbin/sfcbd"), "-c", config],
                    stdin=subprocess.DEVNULL, stdout=err, stderr=err, env=env, cwd=self.tmp)
            if self.wait_ready():
                # Without the preload the provider would run on this machine:
                # stop before the first request loads it.
                check("cannot be preloaded" not in read_text(self.stderr_path),
                      f"the host preload library did not load:\n{read_text(self.stderr_path)}")
                say(f"sfcbd {self.process.pid} answering on 127.0.0.1:{self.port}")
                return
            # Most likely the port was taken between choosing and binding it.
            self.kill_all()
            say(f"sfcbd did not come up on port {self.port}; trying another port")
        raise Failed(f"sfcbd did not start; its messages:\n{read_text(self.stderr_path)[-3000:]}")

    def wait_ready(self):
        """True once the broker answers a class request (which does not load
        our provider); False when it ended first."""
        deadline = time.monotonic() + READY_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            self.remember_processes()
            try:
                answer = cim_request(self.port, "GetClass", class_name_param(), timeout=5)
            except NoAnswer:
                time.sleep(0.3)
                continue
            check(answer.code == 0, f"GetClass {CLASS}: {answer} (is the class compiled?)")
            return True
        raise Failed(f"sfcbd did not answer within {READY_TIMEOUT} s")

    def remember_processes(self):
        if self.process is not None and self.process.poll() is None:
            for pid in descendants(self.process.pid):
                self.known[pid] = start_time(pid)

    def running(self):
        """The broker's processes still running (a pid now taken by another
        process is not one of them)."""
        return [pid for pid, started in sorted(self.known.items())
                if alive(pid) and start_time(pid) == started]

    def shutdown(self):
        """SIGTERM to sfcbd; returns (seconds, exit status) or fails past the budget."""
        self.remember_processes()
        started = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout=SHUTDOWN_BUDGET)
        except subprocess.TimeoutExpired:
            stuck = self.running()
            raise Failed(f"sfcbd did not exit within {SHUTDOWN_BUDGET} s of SIGTERM; "
                         f"processes still running: {stuck}")
        return time.monotonic() - started, status

    def kill_all(self):
        """Ends the broker and every process it started, by pid."""
        if self.process is None:
            return
        self.remember_processes()
        if self.process.poll() is None:
            self.process.kill()
        for pid in self.running():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        # Called on the way out of a failure too: it reports, it never raises.
        deadline = time.monotonic() + 10
        while self.running() and time.monotonic() < deadline:
            reap_orphans()
            time.sleep(0.1)
        if self.running():
            say(f"warning: processes of the broker survived SIGKILL: {self.running()}")
        reap_orphans()

    def close(self, keep):
        self.kill_all()
        # sfcbd leaves the shared memory word of its tracing behind, and the
        # next one takes the next key: remove ours once the broker is gone.
        for key in re.findall(r"Shared memory ID for tracing: ([0-9a-fA-F]+)",
                              read_text(self.stderr_path)):
            subprocess.run(["ipcrm", "-M", "0x" + key], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False)
        if keep:
            say(f"kept {self.tmp} (ORVEK_BROKER_KEEP)")
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)

    # -- what it logged
    def host_lines(self):
        return read_text(self.host_log).splitlines()

    def host_texts(self):
        """The provider's log lines without their host-time stamps."""
        texts = []
        for line in self.host_lines():
            m = re.match(r"\[\d+\.\d+\] (.*)", line)
            if m:
                texts.append(m.group(1))
        return texts

    def bindings(self):
        """pids of the processes whose dlopen bound the simulated host."""
        return [int(m.group(1)) for m in
                (re.match(r"preload: pid (\d+): bound the simulated host", l)
                 for l in self.host_lines()) if m]

    def traced(self, text):
        return read_text(self.trace).count(text)

    def loads(self):
        """How often the broker loaded the library (its trace)."""
        return self.traced(f"--- Loaded provider library "
                           f"{os.path.join(self.providers, 'liborvekcimprovider.so')} ")

    def dump_logs(self):
        for title, path in (("host log", self.host_log), ("sfcbd messages", self.stderr_path),
                            ("trace (last lines)", self.trace)):
            text = read_text(path)
            if title.startswith("trace"):
                text = "\n".join(text.splitlines()[-60:])
            say(f"----- {title} ({path}) -----\n{text.rstrip()}")


def default_stanzas(path, names):
    """The named stanzas of the broker's default.reg, as they stand."""
    with open(path) as f:
        text = f.read()
    stanzas = []
    for block in re.split(r"\n(?=\[)", text):
        m = re.match(r"\[([^\]]+)\]", block)
        if m and m.group(1) in names:
            stanzas.append(block.rstrip() + "\n")
    missing = set(names) - {re.match(r"\[([^\]]+)\]", s).group(1) for s in stanzas}
    check(not missing, f"{path} lacks {sorted(missing)}")
    return "\n".join(stanzas)


def reference_startup(args, scenario, seconds):
    """What the agent logs in the first host seconds of the same scenario under
    the project's own simulated host program: the broker must see the same."""
    dump = tempfile.mkdtemp(prefix="orvek-broker-reference-")
    try:
        command = [args.hostsim, "run", "--seconds", str(seconds), "--dump-dir", dump,
                   "--library", args.provider]
        if scenario:
            command += ["--scenario", scenario]
        run = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                             timeout=300, stdin=subprocess.DEVNULL)
        check(run.returncode == 0,
              f"the reference run {' '.join(command)} ended with status {run.returncode}:\n"
              f"{run.stderr}")
        lines = []
        for line in read_text(os.path.join(dump, "log.jsonl")).splitlines():
            entry = json.loads(line)
            if entry.get("time_ns", 0) < seconds * 1_000_000_000:
                lines.append(entry["text"].rstrip("\n"))
        check(lines, f"the reference run of {args.hostsim} logged nothing")
        return lines
    finally:
        shutil.rmtree(dump, ignore_errors=True)


# --- the cases --------------------------------------------------------------------

def provider_process(broker):
    """The one process that loaded the library, still running under sfcbd."""
    pids = wait_for("the provider library to be loaded", broker.bindings, LOG_TIMEOUT)
    check(len(pids) == 1, f"the library was bound {len(pids)} times (pids {pids}); expected once")
    pid = pids[0]
    check(alive(pid), f"provider process {pid} is gone")
    check(pid in descendants(broker.process.pid),
          f"provider process {pid} is not a process of sfcbd {broker.process.pid}")
    return pid


def check_loaded_once(broker, pid):
    check(broker.loads() == 1, f"the broker loaded the library {broker.loads()} times")
    check(broker.bindings() == [pid],
          f"library bindings: pids {broker.bindings()}; expected only {pid}")
    inits = broker.host_texts().count(INIT_LINE)
    check(inits == 1, f"the provider's init line was logged {inits} times; expected once")
    check(alive(pid), f"provider process {pid} has ended")
    check(not any("ended the process" in l for l in broker.host_lines()),
          "the provider ended its process")


def wait_idle_cleanup(broker, pid):
    """The broker's idle clean-up of the provider process, as its trace shows
    it: the provider answered CMPI_RC_NEVER_UNLOAD (51), so the broker keeps
    the library and stops asking."""
    started = time.monotonic()
    name = f"Orvekcim_DeviceSensorProvider-{pid}"
    wait_for("the idle clean-up (trace: Cleanup rc: 51)",
             lambda: broker.traced(f"--- Cleanup rc: 51 {name}"), IDLE_TIMEOUT, 0.5)
    wait_for("the idle checks to stop",
             lambda: broker.traced(f"Stopping idle-monitoring due to provider request {name}"),
             LOG_TIMEOUT, 0.5)
    say(f"idle clean-up answered CMPI_RC_NEVER_UNLOAD; waited {time.monotonic() - started:.1f} s")
    check(not broker.traced("--- Unloading provider Orvekcim_DeviceSensorProvider"),
          "the broker unloaded the provider")


def check_shutdown(broker, provider_pid):
    seconds, status = broker.shutdown()
    say(f"shutdown: sfcbd exited with status {status} {seconds:.2f} s after SIGTERM")
    check(status == 0, f"sfcbd exited with status {status}; expected 0")
    # The provider process's stop thread got through the clean-up to its exit.
    check(f"stopped Orvekcim_DeviceSensorProvider {provider_pid}" in read_text(broker.stderr_path),
          f"sfcbd did not report provider process {provider_pid} stopped")
    wait_for(f"provider process {provider_pid} to end", lambda: not alive(provider_pid), 5)
    left = broker.running()
    check(not left, f"processes of the broker still running after its exit: {left}")


def case_builtin(args, prefix):
    reference = reference_startup(args, None, 1)
    broker = Broker(args, prefix, None)
    try:
        broker.install()
        broker.start()

        say("instance operations, first requests:")
        check_operations(broker.port)
        pid = provider_process(broker)
        broker.remember_processes()
        check_loaded_once(broker, pid)

        # The agent started on the simulated host: its first host second is
        # what the same scenario logs under orvek-hostsim.
        wait_for("the agent's start-up lines in the host log",
                 lambda: len(broker.host_texts()) >= len(reference), LOG_TIMEOUT)
        seen = broker.host_texts()[:len(reference)]
        check(seen == reference, "start-up log differs from the simulated host's own run:\n"
              f"  broker:    {seen}\n  reference: {reference}")
        say(f"agent start-up: {len(reference)} lines as in the reference run")

        wait_idle_cleanup(broker, pid)

        say("instance operations after the idle clean-up:")
        check_operations(broker.port)
        check_loaded_once(broker, pid)
        broker.remember_processes()

        check_shutdown(broker, pid)
        joins = [t for t in broker.host_texts() if JOIN_LINE.fullmatch(t)]
        check(len(joins) == 1, f"the agent was joined {len(joins)} times at shutdown; expected once")
    except BaseException:
        broker.dump_logs()
        raise
    finally:
        broker.close(bool(os.environ.get("ORVEK_BROKER_KEEP")))


def case_no_devices(args, prefix):
    broker = Broker(args, prefix, args.scenario)
    try:
        broker.install()
        broker.start()

        say("instance operations, first requests:")
        check_operations(broker.port, ["EnumerateInstanceNames"])
        pid = provider_process(broker)
        broker.remember_processes()
        wait_for(f'"{NO_DEVICES_LINE}" in the host log',
                 lambda: NO_DEVICES_LINE in broker.host_texts(), LOG_TIMEOUT)
        say(f'the agent logged "{NO_DEVICES_LINE}"')

        # The agent gave up; its process must not: every request is answered,
        # now and after the idle clean-up has been and gone.
        say("instance operations after the agent gave up:")
        check_operations(broker.port)
        check_loaded_once(broker, pid)
        wait_idle_cleanup(broker, pid)
        say("instance operations after the idle clean-up:")
        check_operations(broker.port)
        check_loaded_once(broker, pid)
        check(broker.host_texts().count(NO_DEVICES_LINE) == 1,
              f'"{NO_DEVICES_LINE}" logged more than once')
        broker.remember_processes()

        check_shutdown(broker, pid)
    except BaseException:
        broker.dump_logs()
        raise
    finally:
        broker.close(bool(os.environ.get("ORVEK_BROKER_KEEP")))


def fail_on_signal(signum, frame):
    raise Failed("timed out" if signum == signal.SIGALRM else f"stopped by signal {signum}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("case", choices=["build", "builtin", "no-devices"])
    parser.add_argument("--broker-source", required=True, help="folder with sfcb's build.sh")
    parser.add_argument("--provider", help="the product library")
    parser.add_argument("--vmkmgmt", help="the libvmkmgmt stand-in")
    parser.add_argument("--preload", help="the host preload library")
    parser.add_argument("--hostsim", help="the orvek-hostsim program")
    parser.add_argument("--registration", help="folder with orvekcim.mof and orvekcim.reg")
    parser.add_argument("--scenario", help="scenario file of the no-devices case")
    args = parser.parse_args()
    # The broker runs in a folder of its own: relative paths would miss.
    for name in ("broker_source", "provider", "vmkmgmt", "preload", "hostsim", "registration",
                 "scenario"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    if args.case != "build":
        needed = ["provider", "vmkmgmt", "preload", "hostsim", "registration"]
        if args.case == "no-devices":
            needed.append("scenario")
        missing = [n for n in needed if not getattr(args, n)]
        if missing:
            parser.error("missing " + ", ".join("--" + n for n in missing))

    prefix = broker_prefix()
    become_subreaper()
    # A time-out or a stop still goes through the clean-up of the broker.
    signal.signal(signal.SIGTERM, fail_on_signal)
    signal.signal(signal.SIGINT, fail_on_signal)
    signal.signal(signal.SIGALRM, fail_on_signal)
    signal.alarm(BUILD_TIMEOUT + 60 if args.case == "build" else CASE_TIMEOUT)
    started = time.monotonic()
    try:
        with PrefixLock(prefix):
            ensure_broker(args.broker_source, prefix)
            if args.case == "builtin":
                case_builtin(args, prefix)
            elif args.case == "no-devices":
                case_no_devices(args, prefix)
    except Skipped as e:
        say(f"SKIPPED: {e}")
        return SKIP
    except Failed as e:
        say(f"FAILED: {e}")
        return 1
    say(f"passed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
