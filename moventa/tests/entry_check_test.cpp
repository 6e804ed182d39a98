#include "moventa/src/entry_check.hpp"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

constexpr std::string_view kEngine = "Elixir.OrvaneCore.Shard.Native";

void* open_or_fail(const char* path) {
  // Lazy: outside the VM the enif_ functions the engine library calls are absent.
  void* h = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  EXPECT_NE(h, nullptr) << path << ": " << dlerror();
  return h;
}

uint64_t sym(void* handle, const char* name) {
  void* p = dlsym(handle, name);
  EXPECT_NE(p, nullptr) << name;
  return reinterpret_cast<uint64_t>(p);
}

// The start of a loaded object's first PT_LOAD segment that is not code.
uint64_t data_segment_of(const std::string& path_end) {
  // The callback is a plain C function pointer and can capture nothing, so the wanted path end and
  // the result travel together through the void pointer.
  struct S {
    std::string end;
    uint64_t addr = 0;
  } s{path_end};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* d) -> int {
        auto* s = static_cast<S*>(d);
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        // The length test comes first because the subtraction would wrap for a name shorter than
        // the wanted end.
        if (name.size() < s->end.size() || name.compare(name.size() - s->end.size(), s->end.size(), s->end) != 0) {
          return 0;
        }
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) == 0 && ph.p_memsz > 0) {
            // Segment addresses in the headers are relative to where the object was loaded, so the
            // load base is added. Returning 1 ends the walk; if nothing matches, the address stays
            // 0.
            s->addr = info->dlpi_addr + ph.p_vaddr;
            return 1;
          }
        }
        return 0;
      },
      &s);
  return s.addr;
}

// Flattens "no fault" to an empty string, so one comparison covers acceptance and a failed test
// can print the reason.
std::string fault(uint64_t addr, std::string_view module = kEngine) {
  auto f = moventa::code_address_fault(addr, module);
  return f ? *f : "";
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

int local_function() { return 7; }

TEST(EntryAddress, OnlyCodeOfTheLibraryWhoseNifInitNamesTheModule) {
  void* engine = open_or_fail(FAKE_ENGINE_SO);
  void* other = open_or_fail(FAKE_OTHER_SO);
  void* plain = open_or_fail(FAKE_PLAIN_SO);

  // Code of the engine's stand-in: taken, at its start and inside it.
  EXPECT_EQ(fault(sym(engine, "fake_code")), "");
  EXPECT_EQ(fault(sym(engine, "fake_code") + 1), "");
  EXPECT_EQ(fault(sym(engine, "nif_init")), "");

  struct Case {
    const char* what;
    uint64_t addr;
    std::string_view module;
    std::string_view says;
  };
  // Each row breaks one condition, and its text shows which one was noticed. The stack row uses
  // the address of this very array, which is valid inside its own initializer because only the
  // address is taken.
  const Case cases[] = {
      {"data of the engine", sym(engine, "fake_data"), kEngine, "outside its code"},
      {"another NIF library", sym(other, "fake_code"), kEngine, "the NIF library of Elixir.Models.Native"},
      {"the engine, asked for another module", sym(engine, "fake_code"), "Elixir.Models.Native",
       "the NIF library of Elixir.OrvaneCore.Shard.Native"},
      {"a library without nif_init", sym(plain, "plain_code"), kEngine, "which is no NIF library"},
      {"the C library", reinterpret_cast<uint64_t>(dlsym(RTLD_DEFAULT, "getpid")), kEngine, "which is no NIF library"},
      {"the program itself", reinterpret_cast<uint64_t>(&local_function), kEngine, "the VM's own program"},
      {"a stack address", reinterpret_cast<uint64_t>(&cases), kEngine, "no loaded library holds it"},
      {"a small integer", 1, kEngine, "no loaded library holds it"},
      {"the last address", UINT64_MAX, kEngine, "no loaded library holds it"},
      {"a kernel address", 0xffff'8000'0000'0000ull, kEngine, "no loaded library holds it"},
  };
  for (const Case& c : cases) {
    const std::string f = fault(c.addr, c.module);
    // An address that was wrongly accepted fails here too, since the empty string contains none of
    // the expected parts.
    EXPECT_TRUE(contains(f, c.says)) << c.what << ": " << f;
  }
  dlclose(plain);
  dlclose(other);
  dlclose(engine);
}

TEST(EntryAddress, TheRealEngineLibrary) {
  void* dravik = open_or_fail(DRAVIK_SO);
  // nif_init is the one exported symbol; it lies in the library's code.
  const uint64_t init = sym(dravik, "nif_init");
  EXPECT_EQ(fault(init), "");
  EXPECT_TRUE(contains(fault(init, "Elixir.Models.Native"), "the NIF library of Elixir.OrvaneCore.Shard.Native"));
  const uint64_t data = data_segment_of("/libdravik_avx2.so");
  // Stops the test when the library was not found by its path end; with 0 the next check would not
  // be looking at the library's data at all.
  ASSERT_NE(data, 0u);
  EXPECT_TRUE(contains(fault(data), "outside its code")) << fault(data);
  // The library publishes its entry table: code of it that is not an entry
  // is told apart from a library without one.
  const auto published = moventa::published_entry_fault(init, moventa::PublishedEntry::kPoolRun);
  // The optional is tested before it is read, so an acceptance shows up as a failed expectation
  // and not as a read of an empty optional.
  EXPECT_TRUE(published && contains(*published, "it is other code or data of")) << published.value_or("");
  // Asking twice changes nothing the VM would read.
  auto entry = reinterpret_cast<void* (*)()>(init);
  EXPECT_EQ(entry(), entry());
}

TEST(EntryAddress, TheRefusalText) {
  // The whole text is compared here, not a part of it. Address 1 lies in no library, which selects
  // the form that says the address is not in the module's code and carries the reason in brackets.
  EXPECT_EQ(moventa::entry_address_refusal("engine_pool", "run", 1, "pool_entry/0", moventa::PublishedEntry::kPoolRun)
                .value_or(""),
            "engine_pool: the run address 1 is not in the code of Elixir.OrvaneCore.Shard.Native's NIF library (no "
            "loaded library holds it); pass what Elixir.OrvaneCore.Shard.Native.pool_entry/0 answers");
}

// Code of the engine is not enough: only the exact entries of the table the
// library publishes are taken, each for its own role.
TEST(EntryAddress, OnlyTheEntriesThePublishedTableHolds) {
  using moventa::PublishedEntry;
  void* engine = open_or_fail(FAKE_ENGINE_SO);
  void* other = open_or_fail(FAKE_OTHER_SO);
  const uint64_t run = sym(engine, "fake_code");
  const uint64_t query = sym(engine, "fake_query");
  const auto published = [](uint64_t addr, PublishedEntry which) {
    auto f = moventa::published_entry_fault(addr, which);
    return f ? *f : "";
  };
  // Each entry is accepted in its own role first, so the swapped rows below can only fail because
  // of the role asked for.
  EXPECT_EQ(published(run, PublishedEntry::kPoolRun), "");
  EXPECT_EQ(published(query, PublishedEntry::kPoolQuery), "");
  struct Case {
    const char* what;
    uint64_t addr;
    PublishedEntry which;
    std::string_view says;
  };
  const Case cases[] = {
      {"the two entries swapped", query, PublishedEntry::kPoolRun, "it is other code or data of"},
      {"the other swapped", run, PublishedEntry::kPoolQuery, "it is other code or data of"},
      {"inside the run entry", run + 1, PublishedEntry::kPoolRun, "it is other code or data of"},
      {"nif_init", sym(engine, "nif_init"), PublishedEntry::kPoolRun, "it is other code or data of"},
      {"an entry it does not publish", run, PublishedEntry::kGridLend, "publishes none in this build"},
      {"a library whose tables are a decoy and one in writable data", sym(other, "fake_code"),
       PublishedEntry::kPoolRun, "holds no entry table this build knows"},
      {"no library", 1, PublishedEntry::kPoolRun, "no loaded library holds it"},
  };
  for (const Case& c : cases) {
    const std::string f = published(c.addr, c.which);
    EXPECT_TRUE(contains(f, c.says)) << c.what << ": " << f;
  }
  // Through the refusal: an address in the engine's code that is not its
  // published entry is refused with the second form.
  const std::string text =
      moventa::entry_address_refusal("engine_pool", "run", query, "pool_entry/0", PublishedEntry::kPoolRun)
          .value_or("");
  // Searching backwards from position 0 can only match at the start, so this compares a prefix and
  // leaves the bracketed reason open.
  EXPECT_EQ(text.rfind("engine_pool: the run address " + std::to_string(query) +
                           " is not the run entry Elixir.OrvaneCore.Shard.Native's NIF library publishes (",
                       0),
            0u)
      << text;
  // The same call with the right address gives no refusal, which shows that the one above came
  // from the address and not from the other arguments.
  EXPECT_FALSE(moventa::entry_address_refusal("engine_pool", "run", run, "pool_entry/0", PublishedEntry::kPoolRun));
  dlclose(other);
  dlclose(engine);
}

}  // namespace
