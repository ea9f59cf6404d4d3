// The module's entry point on Windows. It does no work of its own and reports success for every
// notification: nothing of the library is built when the module is loaded (the factory and the
// lock registry are made on first use), and what was built is torn down by the module's own exit
// list, which the C runtime runs when the module leaves the process.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD /*reason*/, LPVOID /*reserved*/) { return TRUE; }
