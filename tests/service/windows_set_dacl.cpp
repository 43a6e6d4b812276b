// Sets the access list of a file or folder in the Windows service test, as an administrator's
// tool would: set_dacl.exe PATH SDDL, where SDDL is a security descriptor's string form with the
// list ("D:P(A;OICI;FA;;;SY)..."). Prints the system's error and exits 1 when it cannot.

#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: set_dacl.exe PATH SDDL\n");
        return 2;
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(argv[2], SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        std::fprintf(stderr, "the descriptor is not valid: error %lu\n", GetLastError());
        return 1;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    const DWORD error = SetNamedSecurityInfoW(
        argv[1], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        nullptr, nullptr, dacl, nullptr);
    LocalFree(descriptor);
    if (error != ERROR_SUCCESS) {
        std::fprintf(stderr, "the list could not be set: error %lu\n", error);
        return 1;
    }
    return 0;
}
