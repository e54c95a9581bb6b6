// Confinement of a process that is about to run the program under test (or a
// peer that deletes, in the benchmark): whatever it deletes by mistake, it can
// only reach the directories it was given.
#pragma once

#include <string>
#include <vector>

// Given the directories that must stay writable: moves this process into a
// mount namespace of its own in which every mount is read-only except those
// directories and /dev/pts (for pseudo-terminals), then checks that "/" is
// read-only there. Returns false with the reason when any step fails; the
// caller must then not run anything that deletes. Needs root.
bool confine_mounts(const std::vector<std::string> &writable, std::string *why);

// Whether confine_mounts can work here: tried once, in a child that does
// nothing else, and remembered. On false, *why says what failed.
bool confinement_available(std::string *why);
