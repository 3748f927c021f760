// Functions of Windows' own DLLs that the program looks up at run time
// (those a static program must not import, or that older Windows lacks).
// Windows only; safe to call from any thread.
#pragma once

namespace platform {

// The function `name` of the DLL `library`, loaded only from the system
// folder, never a planted copy beside the program; null when either is
// missing.
void* systemProcedure(const wchar_t* library, const char* name);

template <class Fn>
Fn systemFunction(const wchar_t* library, const char* name) {
    return reinterpret_cast<Fn>(systemProcedure(library, name));
}

}  // namespace platform
