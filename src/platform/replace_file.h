// SPDX-License-Identifier: Apache-2.0
// Replacing a file whole, so that it is never half-written and never written
// through a link planted at its name.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace korvfw {

// Writes size bytes to a fresh temporary file in path's folder, flushes it to
// disk and renames it over path, so an interrupted run leaves either the old
// file or the new one, and syncs the folder after the rename. A link at path
// is replaced, never written through. An existing regular file that belongs
// to this user keeps its permission bits; otherwise the new file gets 0644
// less the umask. On failure nothing is left behind and error says why.
bool replace_file(const std::filesystem::path& path, const void* data, std::size_t size,
                  std::string& error);

}  // namespace korvfw
