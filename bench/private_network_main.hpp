#pragma once
// The main of a benchmark that must run in a network namespace of its own: the program starts
// itself again through the private-network script, then runs its benchmarks there.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace varnik::bench {

// This program's own path, or empty when it cannot be read.
inline std::string self_path() {
    std::string self(4096, '\0');
    const auto length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    self.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return self;
}

// `private_network` is the script that runs a command in a new network namespace.
inline int run_benchmarks_in_private_network(int argc, char** argv, const char* private_network) {
    if (argc < 2 || std::strcmp(argv[1], "--in-private-network") != 0) {
        std::string self = self_path();
        if (self.empty()) {
            std::perror("/proc/self/exe");
            return 1;
        }
        std::vector<char*> args{const_cast<char*>(private_network), self.data(),
                                const_cast<char*>("--in-private-network")};
        for (int i = 1; i < argc; ++i) {
            args.push_back(argv[i]);
        }
        args.push_back(nullptr);
        ::execv(private_network, args.data());
        std::perror("in_private_network.sh");
        return 1;
    }
    argv[1] = argv[0];
    ++argv;
    --argc;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace varnik::bench
