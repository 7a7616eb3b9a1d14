#pragma once
// The modules of a crashed process, from its memory map, and their ELF build ids, so that each
// return address can be named as a module and an address inside it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::app::crash {

struct MappedModule {
  std::string path;
  std::uint64_t base = 0;  // where the file's first byte is mapped
  std::uint64_t end = 0;   // the end of its last mapping
};

// Every file mapped into the process, in map order; anonymous and special mappings are left out.
std::vector<MappedModule> modules_from_maps(std::string_view maps);
const MappedModule* module_at(const std::vector<MappedModule>& modules, std::uint64_t address);

// The bytes of the file's GNU build-id note; nothing when it is no 64-bit ELF file or has none.
std::optional<std::string> elf_build_id(const std::filesystem::path& file);
// The build id's first 16 bytes as a debug identifier: a GUID whose first three fields are read
// little-endian, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
std::string debug_id_from_build_id(std::string_view build_id);

}  // namespace torvel::app::crash
