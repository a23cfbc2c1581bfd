#include "platform/module_symbols.h"

#include <dlfcn.h>

namespace veltrane::platform {

void* find_symbol_in_module_of(const void* address, const char* name) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return nullptr;
  // RTLD_NOLOAD only finds a module that is already mapped; the reference it
  // takes is dropped at once, as the module stays loaded through its users.
  void* module = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (module == nullptr) return nullptr;
  void* symbol = dlsym(module, name);
  dlclose(module);
  return symbol;
}

}  // namespace veltrane::platform
