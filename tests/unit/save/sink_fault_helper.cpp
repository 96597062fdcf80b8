// Saves a made-up report through the file sink, for fault injection from outside.
// sink_fault_helper PATH SIZE SEED [give-up]
// The report is SIZE bytes that SEED decides, handed over in 1 MiB pieces. With give-up the
// fill gives up after its first piece. Exits 0 when written, 1 when the save failed (the
// reason on standard error), 2 on a usage error.
#include "file_sink.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: sink_fault_helper PATH SIZE SEED [give-up]\n");
        return 2;
    }
    // As the programs do: a file-size limit fails the write with EFBIG instead of killing us.
    std::signal(SIGXFSZ, SIG_IGN);
    const std::size_t size = std::strtoull(argv[2], nullptr, 10);
    const unsigned seed = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    const bool give_up = argc > 4 && std::strcmp(argv[4], "give-up") == 0;
    const kestovar::Fill fill = [&](const kestovar::Emit& hand_over) -> std::string {
        std::uint32_t x = seed * 2654435761u + 1;
        std::string piece;
        for (std::size_t done = 0; done < size;) {
            piece.clear();
            for (; done < size && piece.size() < (1u << 20); ++done) {
                x = x * 1664525u + 1013904223u;
                piece.push_back(static_cast<char>('a' + (x >> 24) % 26));
            }
            if (!hand_over(piece))
                return {};
            if (give_up)
                return "given up";
        }
        return {};
    };
    const kestovar::WriteOutcome o = kestovar::write_file(argv[1], fill);
    if (o.kind != kestovar::WriteOutcome::Kind::Written) {
        std::fprintf(stderr, "%s\n", o.reason.c_str());
        return 1;
    }
    return 0;
}
