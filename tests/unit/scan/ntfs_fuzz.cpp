// Damaged NTFS images for the master file table reader: a seeded mutator over one seed image,
// built with AddressSanitizer and UndefinedBehaviorSanitizer. Each input is loaded and walked
// from the root; a crash, a hang or a read out of bounds is a failure the sanitizers catch.
//
//   ntfs_fuzz IMAGE SECONDS SEED LAST [CASE...]
//
// Every CASE (a list of "offset byte" lines, as LAST holds them) is replayed first. Before each
// run the mutations about to be tried are written to LAST, so that the input that crashed is
// there to keep as a new CASE.

#include "mft_walk.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kestovar;

class Memory final : public ntfs::ByteSource {
  public:
    explicit Memory(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    bool read(std::uint64_t offset, void* into, std::size_t size, SysError& error) override {
        if (offset > bytes_.size() || size > bytes_.size() - offset) {
            error = {5, "beyond the end of the image"};
            return false;
        }
        std::memcpy(into, bytes_.data() + offset, size);
        return true;
    }
    std::uint64_t size() const override { return bytes_.size(); }

  private:
    const std::vector<std::uint8_t>& bytes_;
};

class Counter final : public WalkVisitor {
  public:
    void hit(NativeView path, std::uint64_t length, EntryKind) override {
        sum += path.size() + length;
    }
    void unreadable(NativeView path, const SysError& error) override {
        sum += path.size() + error.reason.size();
    }
    std::uint64_t sum = 0;
};

using Mutations = std::vector<std::pair<std::uint64_t, std::uint8_t>>;

std::uint64_t run(const std::vector<std::uint8_t>& image) {
    Counter counter;
    std::atomic<bool> stop{false};
    MftWalk walk(0, counter, &stop, WalkMethod::Mft);
    walk.set_image("fuzz.img", std::make_unique<Memory>(image));
    walk.walk(NativeString(1, NativeChar('/')));
    return counter.sum + walk.entries_checked();
}

std::vector<std::uint8_t> mutated(std::vector<std::uint8_t> image, const Mutations& m) {
    for (const auto& [at, byte] : m)
        if (at < image.size())
            image[at] = byte;
    return image;
}

bool save(const std::string& path, const Mutations& m) {
    std::ofstream out(path, std::ios::trunc);
    for (const auto& [at, byte] : m)
        out << at << ' ' << unsigned(byte) << '\n';
    return bool(out);
}

std::uint64_t le64(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | b[at + i];
    return v;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: ntfs_fuzz IMAGE SECONDS SEED LAST [CASE...]\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> seed((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
    if (seed.size() < 1u << 20) {
        std::cerr << "ntfs_fuzz: " << argv[1] << ": not an image\n";
        return 2;
    }
    const double seconds = std::stod(argv[2]);
    const std::string last = argv[4];
    for (int i = 5; i < argc; ++i) {
        std::ifstream c(argv[i]);
        Mutations m;
        std::uint64_t at;
        unsigned byte;
        while (c >> at >> byte)
            m.emplace_back(at, static_cast<std::uint8_t>(byte));
        run(mutated(seed, m));
    }
    // Most mutations go to the master file table's first records, where every path of the
    // reader is; some to the boot sector and anywhere.
    const std::uint64_t cluster = (seed[0x0B] | (seed[0x0C] << 8)) * std::uint64_t(seed[0x0D]);
    const std::uint64_t mft = le64(seed, 0x30) * cluster;
    const std::uint64_t mft_span = std::min<std::uint64_t>(96 * 1024, seed.size() - mft);
    std::mt19937_64 rng(std::stoull(argv[3]));
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t runs = 0, checksum = run(seed);
    while (std::chrono::steady_clock::now() < until) {
        Mutations m;
        const int count = 1 + static_cast<int>(rng() % 12);
        for (int k = 0; k < count; ++k) {
            const unsigned where = rng() % 10;
            std::uint64_t at = where < 8   ? mft + rng() % mft_span
                               : where < 9 ? rng() % 512
                                           : rng() % seed.size();
            const unsigned how = rng() % 4;
            std::uint8_t byte = how == 0   ? 0
                                : how == 1 ? 0xFF
                                : how == 2
                                    ? static_cast<std::uint8_t>(seed[at] ^ (1u << (rng() % 8)))
                                    : static_cast<std::uint8_t>(rng());
            m.emplace_back(at, byte);
        }
        if (!save(last, m)) {
            std::cerr << "ntfs_fuzz: cannot write " << last << "\n";
            return 2;
        }
        checksum += run(mutated(seed, m));
        ++runs;
    }
    std::remove(last.c_str());
    std::cout << "ntfs_fuzz: " << runs << " damaged images read (" << checksum % 1000 << ")\n";
    return 0;
}
