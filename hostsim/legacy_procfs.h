// The files the legacy drivers publish: their procfs trees and their device
// nodes, as a map of host paths, and the writer that keeps the files under a
// host's root equal to that map.
#ifndef ORVEK_HOSTSIM_LEGACY_PROCFS_H
#define ORVEK_HOSTSIM_LEGACY_PROCFS_H

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "hostsim/host_model.h"

namespace hostsim {

// One file or directory, with the card function it belongs to (for faults).
struct TreeEntry {
    bool directory = false;
    std::string content;
    std::string driver;
    int bus = -1, device = -1, function = -1;
};

// Host path -> entry. Sorted, so a directory comes before what it holds.
using Tree = std::map<std::string, TreeEntry>;

// Texts of the per-function files ("/portspeed" ... "/funcvers") and sensor
// files, and the layout of the tree:
//   /proc/driver/<driver>                      while the driver is loaded
//   /proc/driver/<driver>/<0000:bb:dd.f>/info  per function it serves
//     sensor_<n>/{temp,location,maxopthresh,cautionthresh}  per present sensor
//     portspeed ... linkstat, macburn ... funcnbr, mtusize, funcvers
//   /dev/char/vmkdriver/vmnic<N>                per interface with a node
Tree legacy_tree(Host &host);

// What the latest open of a tree path found, by entry: the fault that hit
// (the entry looks so until the next open that asks about it again), or
// none for an entry that was asked and let the read through (it looks clean
// for that open alone, though an armed fault stands behind it).
using TreeReads = std::map<std::string, std::optional<Fault>>;

// The host's fault query for an entry: op "file", or "node" for a device node.
Host::FaultQuery tree_fault_query(const std::string &path, const TreeEntry &entry);

// Lays faults over a tree: each entry takes the fault a read of it counted
// (`reads`) or else the one the host would answer now, without counting a
// hit (faults count per read, in the open hook, not per layout). Fail and
// Missing remove the entry and everything under it, Garbage and Short change
// a file's content (apply_reply_fault). Device nodes hit by Garbage stay in
// the tree and are returned as stale: their requests fail.
std::set<std::string> apply_tree_faults(Host &host, Tree &tree, uint64_t &noise_seed, const TreeReads &reads = {});

// One open of `path` as a read: asks the faults about the path and then each
// folder above it that the tree holds, deepest first, counting one hit on the
// first that matches; records it in `reads` (and forgets what earlier reads
// left on those entries), and every entry asked before it as clean. False
// when the path lies outside the tree.
bool count_tree_read(Host &host, const Tree &tree, const std::string &path, TreeReads &reads);

// Keeps the files under a root equal to the last tree given to it: writes
// what is new or changed (through a rename, so a reader sees old or new
// content, never half), removes what went away.
class TreeWriter {
public:
    explicit TreeWriter(std::string root) : root_(std::move(root)) {}
    // False and an error on the first file that cannot be written; the rest
    // is still tried.
    bool sync(const Tree &tree, std::string &error);

private:
    std::string root_;
    Tree written_;
    bool first_ = true;
};

}  // namespace hostsim

#endif
