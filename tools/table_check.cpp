// Opens a built NIF library, calls its nif_init and compares the offered table
// with the library's list of NIFs (nif_tables/<lib>.tsv). Every offered row
// must be in the list with the listed arity and scheduler; rows of the list
// that are not built yet are only counted. Prints "LIB: N of M NIFs built".
#include <dlfcn.h>
#include <erl_nif.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace {

struct Row {
  unsigned arity;
  unsigned flags;
};

int fail(const std::string& lib, const std::string& why) {
  std::fprintf(stderr, "%s: table check failed: %s\n", lib.c_str(), why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <lib.so> <table.tsv> <module> <label>\n", argv[0]);
    return 2;
  }
  const std::string so = argv[1], tsv = argv[2], module = argv[3], label = argv[4];

  // Keyed by {name, arity}: a name may have several arities.
  std::map<std::pair<std::string, unsigned>, Row> listed;
  std::map<std::string, std::set<unsigned>> arities;
  std::ifstream in(tsv);
  if (!in) return fail(label, "cannot read " + tsv);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string name;
    unsigned arity = 0, flags = 0;
    if (!(fields >> name >> arity >> flags)) return fail(label, "malformed row: " + line);
    listed[{name, arity}] = Row{arity, flags};
    arities[name].insert(arity);
  }

  void* handle = dlopen(so.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return fail(label, std::string("dlopen: ") + dlerror());
  using InitFn = ErlNifEntry* (*)();
  auto init = reinterpret_cast<InitFn>(dlsym(handle, "nif_init"));
  if (init == nullptr) return fail(label, "no nif_init");
  const ErlNifEntry* e = init();

  int bad = 0;
  auto complain = [&](const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", label.c_str(), why.c_str());
    ++bad;
  };
  if (e->major != 2 || e->minor != 15)
    complain("version " + std::to_string(e->major) + "." + std::to_string(e->minor) + ", want 2.15");
  if (e->vm_variant == nullptr || std::strcmp(e->vm_variant, "beam.vanilla") != 0) complain("vm variant is not beam.vanilla");
  if (e->name == nullptr || module != e->name) complain("module name is not " + module);
  if (e->load == nullptr) complain("no load callback");
  if (e->reload != nullptr || e->upgrade != nullptr || e->unload != nullptr) complain("reload/upgrade/unload set");
  if (e->options != 0) complain("options not 0");
  if (e->sizeof_ErlNifResourceTypeInit != 40) complain("resource type init size is not 40");

  std::set<std::pair<std::string, unsigned>> seen;
  for (int i = 0; i < e->num_of_funcs; ++i) {
    const ErlNifFunc& f = e->funcs[i];
    const std::string name = f.name;
    auto key = std::make_pair(name, f.arity);
    auto it = listed.find(key);
    if (!seen.insert(key).second) {
      complain("row offered twice: " + name + "/" + std::to_string(f.arity));
    } else if (it == listed.end()) {
      if (arities.count(name))
        complain("wrong arity: " + name + "/" + std::to_string(f.arity));
      else
        complain("not in the list: " + name + "/" + std::to_string(f.arity));
    } else if (it->second.flags != f.flags) {
      complain("wrong scheduler for " + name + "/" + std::to_string(f.arity) + ": " + std::to_string(f.flags) +
               ", want " + std::to_string(it->second.flags));
    }
    if (f.fptr == nullptr) complain("null function: " + name);
  }

  std::printf("%s: %zu of %zu NIFs built\n", label.c_str(), seen.size(), listed.size());
  return bad == 0 ? 0 : 1;
}
