// The files the legacy drivers publish: their procfs trees and their device
// nodes, as a map of host paths, and the writer that keeps the files under a
// host's root equal to that map.
#ifndef ORVEK_HOSTSIM_LEGACY_PROCFS_H
#define ORVEK_HOSTSIM_LEGACY_PROCFS_H

#include <cstdint>
#include <map>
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

// Lays the host's faults over a tree: each entry asks for a fault of op
// "file" (device nodes: "node") with its path and owner; Fail and Missing
// remove the entry and everything under it, Garbage and Short change a
// file's content (apply_reply_fault). Device nodes hit by Garbage stay in the
// tree and are returned as stale: their requests fail.
std::set<std::string> apply_tree_faults(Host &host, Tree &tree, uint64_t &noise_seed);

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
