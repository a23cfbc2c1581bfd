#pragma once
// Looking up an optional export of an already loaded shared library, found by
// the address of one of its functions, without loading anything.

namespace veltrane::platform {

// The address of `name` exported by the module that contains `address`; null
// when there is no such module or export. The module is not kept loaded.
void* find_symbol_in_module_of(const void* address, const char* name);

}  // namespace veltrane::platform
