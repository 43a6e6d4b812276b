// A stand-in for varnik.exe in the Windows service test: notes each start (process id, first
// argument, the profile folder of the environment it was given) and waits to be ended.

#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
    char profile[512] = "";
    GetEnvironmentVariableA("USERPROFILE", profile, sizeof profile);
    if (FILE* starts = std::fopen("C:\\varnik-stand-in.txt", "a")) {
        std::fprintf(starts, "%lu %s %s\n", GetCurrentProcessId(), argc > 1 ? argv[1] : "-",
                     profile[0] != '\0' ? profile : "-");
        std::fclose(starts);
    }
    Sleep(INFINITE);
}
