// The program directory shared by the runtime tests (made in main.cpp):
// <root>/bin is KIV_PROGRAM_DIR, so "@/../x" is <root>/x.
#pragma once

#include <string>

namespace rt {

const std::string& program_root();
std::string program_bin();
// The KIV_IPC_SCOPE of the run: the root's own name.
std::string ipc_scope();
// <root>/<rel>, rel written with '/'.
std::string under_root(const std::string& rel);

}  // namespace rt
