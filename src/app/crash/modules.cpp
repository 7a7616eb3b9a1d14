/*
 * Turns the text of a process memory map into modules, finds the module an address falls in, and
 * reads a module's build id from its ELF file. module_at returns a pointer into the list from
 * modules_from_maps, so that list must outlive it. elf_build_id goes from the ELF header to the
 * program headers to the notes, and checks sizes before loading from the bytes read.
 * debug_id_from_build_id reshapes the id it is given without touching the file.
 */
#include "app/crash/modules.hpp"

#include <charconv>
#include <cstring>
#include <fstream>

#include "base/encoding.hpp"

namespace torvel::app::crash {
namespace {

std::optional<std::uint64_t> hex_number(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  // The whole text must be a number: "12g" is refused even though its first two digits parse.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Cuts the field off the front of the caller's line, so successive calls must follow the column
// order.
std::string_view next_field(std::string_view& line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  const std::size_t sp = line.find(' ');
  std::string_view field = line.substr(0, sp);
  line.remove_prefix(sp == std::string_view::npos ? line.size() : sp);
  return field;
}

template <class T>
T load(const std::string& bytes, std::size_t offset) {
  T v{};
  // Copying avoids an unaligned read. The caller must have checked that offset + sizeof(T) lies
  // within the bytes.
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

std::string read_at(std::ifstream& in, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(out.data(), static_cast<std::streamsize>(size));
  // A short read returns just the bytes that were there. Clearing the state afterwards lets the
  // next read_at work on the same stream.
  out.resize(in ? size : static_cast<std::size_t>(in.gcount()));
  in.clear();
  return out;
}

}  // namespace

std::vector<MappedModule> modules_from_maps(std::string_view maps) {
  std::vector<MappedModule> modules;
  while (!maps.empty()) {
    const std::size_t eol = maps.find('\n');
    std::string_view line = maps.substr(0, eol);
    maps.remove_prefix(eol == std::string_view::npos ? maps.size() : eol + 1);
    const std::string_view range = next_field(line);
    next_field(line);  // permissions
    const auto offset = hex_number(next_field(line));
    next_field(line);  // device
    next_field(line);  // inode
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    // The path is the whole rest of the line, so a name with spaces stays in one piece.
    const std::string_view path = line;
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos || !offset || !path.starts_with("/")) continue;
    const auto start = hex_number(range.substr(0, dash));
    const auto end = hex_number(range.substr(dash + 1));
    // An offset above the start would make the base wrap below zero.
    if (!start || !end || *end <= *start || *offset > *start) continue;
    MappedModule* module = nullptr;
    for (auto& m : modules)
      if (m.path == path) module = &m;
    if (module == nullptr) {
      modules.push_back({std::string(path), *start - *offset, *end});
      continue;
    }
    if (*start - *offset < module->base) module->base = *start - *offset;
    if (*end > module->end) module->end = *end;
  }
  return modules;
}

const MappedModule* module_at(const std::vector<MappedModule>& modules, std::uint64_t address) {
  // The end is exclusive, and where ranges overlap the first module in the list wins.
  for (const auto& m : modules)
    if (address >= m.base && address < m.end) return &m;
  return nullptr;
}

std::optional<std::string> elf_build_id(const std::filesystem::path& file) {
  constexpr std::size_t kHeaderSize = 64, kPhdrSize = 56, kMaxNotes = 64 * 1024;
  constexpr std::uint32_t kPtNote = 4, kNtGnuBuildId = 3;
  // Paths come from a record: only regular files are opened (a device or a pipe could block).
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string header = read_at(in, 0, kHeaderSize);
  // 64-bit, little-endian ELF only: the machines this build runs on.
  if (header.size() != kHeaderSize || header.compare(0, 4, "\x7f" "ELF") != 0 || header[4] != 2 || header[5] != 1)
    return std::nullopt;
  // Byte positions of the program header table's offset, entry size and entry count in the 64-bit
  // ELF header.
  const auto phoff = load<std::uint64_t>(header, 32);
  const auto phentsize = load<std::uint16_t>(header, 54);
  const auto phnum = load<std::uint16_t>(header, 56);
  // Larger entries are accepted, because the loop steps by the file's own entry size.
  if (phentsize < kPhdrSize || phnum == 0) return std::nullopt;
  const std::string phdrs = read_at(in, phoff, std::size_t{phentsize} * phnum);
  if (phdrs.size() != std::size_t{phentsize} * phnum) return std::nullopt;
  for (std::size_t i = 0; i < phnum; ++i) {
    const std::size_t p = i * phentsize;
    if (load<std::uint32_t>(phdrs, p) != kPtNote) continue;
    const auto offset = load<std::uint64_t>(phdrs, p + 8);
    const auto size = load<std::uint64_t>(phdrs, p + 32);
    // Bounds the memory that a size read from the file can claim.
    if (size > kMaxNotes) continue;
    const std::string notes = read_at(in, offset, static_cast<std::size_t>(size));
    std::size_t at = 0;
    while (at + 12 <= notes.size()) {
      const auto namesz = load<std::uint32_t>(notes, at);
      const auto descsz = load<std::uint32_t>(notes, at + 4);
      const auto type = load<std::uint32_t>(notes, at + 8);
      const std::size_t name_at = at + 12;
      // Name and descriptor are each padded to 4 bytes: with sizes 4 and 20 the descriptor starts
      // 16 bytes into the note and the next note 36 bytes in.
      const std::size_t desc_at = name_at + ((std::size_t{namesz} + 3) & ~std::size_t{3});
      const std::size_t next = desc_at + ((std::size_t{descsz} + 3) & ~std::size_t{3});
      // Ends this segment when a note would run past the bytes read, which also keeps the substr
      // below in range.
      if (namesz > notes.size() || descsz > notes.size() || next > notes.size()) break;
      if (type == kNtGnuBuildId && namesz == 4 && notes.compare(name_at, 4, std::string_view("GNU\0", 4)) == 0 &&
          descsz > 0)
        return notes.substr(desc_at, descsz);
      at = next;
    }
  }
  return std::nullopt;
}

std::string debug_id_from_build_id(std::string_view build_id) {
  std::string bytes(build_id.substr(0, 16));
  // Shorter ids are filled with zero bytes, longer ones were cut to 16 above.
  bytes.resize(16, '\0');
  // The first three groups are byte-reversed, as in a little-endian GUID: bytes 00 01 02 03 04 05
  // 06 07 come out as 03020100-0504-0706, and the rest keep their order.
  std::swap(bytes[0], bytes[3]);
  std::swap(bytes[1], bytes[2]);
  std::swap(bytes[4], bytes[5]);
  std::swap(bytes[6], bytes[7]);
  const std::string hex = base::hex_encode(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace torvel::app::crash
