// Where an entry point handed over as an integer lies, before anything calls
// it.
//
// The engine library hands its C entry points to this library as plain
// integers through Erlang. Calling whatever integer arrives would let any
// caller make the VM jump anywhere, so an address is taken only when the
// dynamic linker places it inside an executable segment of the loaded library
// whose nif_init names the engine's module, and only when it is one of the
// entries of the table the engine publishes in its own loaded data
// (base/src/engine_entries.hpp): other code of the engine, or the middle of
// a function, would crash the VM as surely as any other address.
//
// The link table is the one exception to the engine's module: the link's
// NIFs are built into more than one NIF library (the engine, and beside the
// tests one with its own record layer), each publishing its own table whose
// entries check windows in that library's own registry. Any NIF library's
// published table is taken for it, still only that exact address.
//
// Thread-safety: any thread may ask at any time. Asking calls the nif_init of
// the library that holds the address, which answers its one record and
// changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace moventa {

// The module whose NIF library owns the engine pool and the grid lend.
inline constexpr std::string_view kEngineModule = "Elixir.OrvaneCore.Shard.Native";

// Nothing when `addr` lies in the code of the loaded library whose nif_init
// names `module`; else why not, as a short clause.
std::optional<std::string> code_address_fault(uint64_t addr, std::string_view module);

// Nothing when the `size` bytes at `addr` lie in the loaded image (code or
// data) of a NIF library whose nif_init names `module` (any module when
// none is given); else why not.
std::optional<std::string> image_address_fault(uint64_t addr, uint64_t size,
                                               std::optional<std::string_view> module);

// The entries of the engine's published table.
enum class PublishedEntry { kPoolRun, kPoolQuery, kGridLend, kGridRelease, kTpTable };

// Nothing when `addr` equals the entry `which` of the table that the loaded
// library holding `addr` publishes in its read-only data; else why not, as a
// short clause. The table is what tells one of this system's libraries from
// any other object: a caller that needs the engine itself has also checked
// the library's module.
std::optional<std::string> published_entry_fault(uint64_t addr, PublishedEntry which);

// The refusal of an entry address handed to an install NIF, or nothing:
// "{kind}: the {what} address {addr} is not in the code of {module}'s NIF
// library ({why}); pass what {module}.{source} answers" when it lies
// elsewhere, "{kind}: the {what} address {addr} is not the {what} entry
// {module}'s NIF library publishes ({why}); pass what {module}.{source}
// answers" when it lies in that code but is not the published entry.
std::optional<std::string> entry_address_refusal(std::string_view kind, std::string_view what, uint64_t addr,
                                                 std::string_view source, PublishedEntry which,
                                                 std::string_view module = kEngineModule);

// The second form above, for an address already known to lie in the
// engine's image; nothing when it is the published entry.
std::optional<std::string> published_entry_refusal(std::string_view kind, std::string_view what, uint64_t addr,
                                                   std::string_view source, PublishedEntry which,
                                                   std::string_view module = kEngineModule);

}  // namespace moventa
