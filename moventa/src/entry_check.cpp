#include "moventa/src/entry_check.hpp"

#include <dlfcn.h>
#include <erl_nif.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

#include "base/src/engine_entries.hpp"

namespace moventa {

namespace {

// The loaded object with a PT_LOAD segment that holds an address.
struct Holder {
  bool found = false;
  bool executable = false;
  ElfW(Addr) bias = 0;
  std::string path;
};

Holder holder_of(uintptr_t addr) {
  struct Search {
    uintptr_t addr;
    Holder out;
  } search{addr, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
          const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (s->addr < start || s->addr - start >= ph.p_memsz) continue;
          s->out.found = true;
          s->out.executable = (ph.p_flags & PF_X) != 0;
          s->out.bias = info->dlpi_addr;
          s->out.path = info->dlpi_name != nullptr ? info->dlpi_name : "";
          return 1;
        }
        return 0;
      },
      &search);
  return search.out;
}

// The module name the object's own nif_init answers, or why there is none.
struct ModuleName {
  std::optional<std::string> name;
  std::string fault;
};

ModuleName module_of(const Holder& h) {
  void* handle = dlopen(h.path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return {std::nullopt, h.path + " cannot be found again by its name"};
  void* sym = dlsym(handle, "nif_init");
  dlclose(handle);  // the object was loaded before and stays: NOLOAD only counted a reference
  if (sym == nullptr) return {std::nullopt, "it lies in " + h.path + ", which is no NIF library"};
  // dlsym also searches the object's dependencies: the nif_init must be its own.
  const Holder of_sym = holder_of(reinterpret_cast<uintptr_t>(sym));
  if (!of_sym.found || !of_sym.executable || of_sym.bias != h.bias || of_sym.path != h.path) {
    return {std::nullopt, "it lies in " + h.path + ", which is no NIF library"};
  }
  auto init = reinterpret_cast<ErlNifEntry* (*)()>(sym);
  const ErlNifEntry* entry = init();
  if (entry == nullptr || entry->name == nullptr) {
    return {std::nullopt, "it lies in " + h.path + ", whose nif_init names no module"};
  }
  return {std::string(entry->name), {}};
}

namespace ee = base::engine_entries;

// The table among the 8-byte words of [start, end), a mapped segment. The
// words are read as plain loads, not checked by the address sanitizer: a
// sanitized engine keeps poisoned red zones between its globals, and the
// search reads them on its way.
[[gnu::no_sanitize_address]] std::optional<ee::EngineEntries> table_between(uintptr_t start, uintptr_t end) {
  constexpr uintptr_t kWords = sizeof(ee::EngineEntries) / 8;
  static_assert(sizeof(ee::EngineEntries) % 8 == 0);
  for (uintptr_t at = (start + 7) & ~uintptr_t{7}; at + 8 * kWords <= end; at += 8) {
    const auto* w = reinterpret_cast<const volatile uint64_t*>(at);
    if (w[0] != ee::kMagic0 || w[1] != ee::kMagic1 || w[2] != ee::kVersion || w[3] != at) continue;
    uint64_t words[kWords];
    for (uintptr_t k = 0; k < kWords; ++k) words[k] = w[k];
    ee::EngineEntries t;
    std::memcpy(&t, words, sizeof t);
    return t;
  }
  return std::nullopt;
}

// The published table in the loaded object `h`, found by its magic words in
// the object's data that is read-only once loaded: a segment mapped without
// write access, or the range the dynamic linker seals after relocation. The
// words there are the ones the object's file gave, so no caller can plant a
// table at run time (a writable global could be filled with the magic words
// and its own address). Believed only when its version is known and its own
// address is stored in it.
std::optional<ee::EngineEntries> table_in(const Holder& h) {
  struct Search {
    ElfW(Addr) bias;
    const std::string* path;
    std::optional<ee::EngineEntries> out;
  } search{h.bias, &h.path, std::nullopt};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_addr != s->bias || *s->path != (info->dlpi_name != nullptr ? info->dlpi_name : "")) return 0;
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          const bool sealed = ph.p_type == PT_GNU_RELRO;
          const bool read_only = ph.p_type == PT_LOAD && (ph.p_flags & PF_R) != 0 &&
                                 (ph.p_flags & (PF_W | PF_X)) == 0;
          if (!sealed && !read_only) continue;
          const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          uintptr_t end = start + ph.p_memsz;
          // The linker seals whole pages only: a sealed range's last partial
          // page stays writable.
          if (sealed) end &= ~(static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1);
          if (std::optional<ee::EngineEntries> t = table_between(start, end)) {
            s->out = t;
            return 1;
          }
        }
        return 1;
      },
      &search);
  return search.out;
}

uint64_t entry_of(const ee::EngineEntries& t, PublishedEntry which) {
  switch (which) {
    case PublishedEntry::kPoolRun:
      return reinterpret_cast<uintptr_t>(t.pool_run);
    case PublishedEntry::kPoolQuery:
      return reinterpret_cast<uintptr_t>(t.pool_query);
    case PublishedEntry::kGridLend:
      return reinterpret_cast<uintptr_t>(t.grid_lend);
    case PublishedEntry::kGridRelease:
      return reinterpret_cast<uintptr_t>(t.grid_release);
    case PublishedEntry::kTpTable:
      return reinterpret_cast<uintptr_t>(t.tp_table);
  }
  return 0;
}

std::string published_text(std::string_view kind, std::string_view what, uint64_t addr, std::string_view source,
                           std::string_view module, const std::string& why) {
  std::string text;
  text.append(kind).append(": the ").append(what).append(" address ").append(std::to_string(addr));
  text.append(" is not the ").append(what).append(" entry ").append(module).append("'s NIF library publishes (");
  text.append(why).append("); pass what ").append(module).append(".").append(source).append(" answers");
  return text;
}

}  // namespace

std::optional<std::string> published_entry_fault(uint64_t addr, PublishedEntry which) {
  if (addr > UINTPTR_MAX) return "no loaded library holds it";
  const Holder h = holder_of(static_cast<uintptr_t>(addr));
  if (!h.found) return "no loaded library holds it";
  const std::optional<ee::EngineEntries> t = table_in(h);
  if (!t) return h.path + " holds no entry table this build knows";
  const uint64_t entry = entry_of(*t, which);
  if (entry == 0) return h.path + " publishes none in this build";
  if (entry != addr) return "it is other code or data of " + h.path;
  return std::nullopt;
}

std::optional<std::string> code_address_fault(uint64_t addr, std::string_view module) {
  if (addr > UINTPTR_MAX) return "no loaded library holds it";
  const Holder h = holder_of(static_cast<uintptr_t>(addr));
  if (!h.found) return "no loaded library holds it";
  // The main program is listed with an empty name; it is the VM, not a NIF library.
  if (h.path.empty()) return "it lies in the VM's own program";
  if (!h.executable) return "it lies in " + h.path + " outside its code";
  const ModuleName m = module_of(h);
  if (!m.name) return m.fault;
  if (*m.name != module) return "it lies in " + h.path + ", the NIF library of " + *m.name;
  return std::nullopt;
}

std::optional<std::string> image_address_fault(uint64_t addr, uint64_t size,
                                               std::optional<std::string_view> module) {
  if (addr > UINTPTR_MAX || size > UINTPTR_MAX - addr) return "no loaded library holds it";
  const Holder h = holder_of(static_cast<uintptr_t>(addr));
  if (!h.found) return "no loaded library holds it";
  if (h.path.empty()) return "it lies in the VM's own program";
  // The whole range in one segment of the same object.
  if (size > 0) {
    const Holder last = holder_of(static_cast<uintptr_t>(addr + size - 1));
    if (!last.found || last.bias != h.bias || last.path != h.path) return "it runs past the end of " + h.path;
  }
  const ModuleName m = module_of(h);
  if (!m.name) return m.fault;
  if (module && *m.name != *module) return "it lies in " + h.path + ", the NIF library of " + *m.name;
  return std::nullopt;
}

std::optional<std::string> published_entry_refusal(std::string_view kind, std::string_view what, uint64_t addr,
                                                   std::string_view source, PublishedEntry which,
                                                   std::string_view module) {
  std::optional<std::string> why = published_entry_fault(addr, which);
  if (!why) return std::nullopt;
  return published_text(kind, what, addr, source, module, *why);
}

std::optional<std::string> entry_address_refusal(std::string_view kind, std::string_view what, uint64_t addr,
                                                 std::string_view source, PublishedEntry which,
                                                 std::string_view module) {
  std::optional<std::string> why = code_address_fault(addr, module);
  if (!why) return published_entry_refusal(kind, what, addr, source, which, module);
  std::string text;
  text.append(kind).append(": the ").append(what).append(" address ").append(std::to_string(addr));
  text.append(" is not in the code of ").append(module).append("'s NIF library (").append(*why);
  text.append("); pass what ").append(module).append(".").append(source).append(" answers");
  return text;
}

}  // namespace moventa
