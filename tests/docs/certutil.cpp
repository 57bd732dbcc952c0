// A stand-in for Windows' certutil under wine, whose own certutil prints
// nothing and succeeds: `certutil -hashfile NAME SHA256` prints the SHA-256
// of NAME in the three lines that Windows' certutil prints, so that the
// Windows join recipes of the documents really compare checksums there.
// tests/docs/check_recipes.py builds it with mingw-w64 and puts it beside
// each Windows recipe that it runs.
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Hashes a file as a stream: main reads it through one buffer, gives each whole 64-byte block to
// compress, which folds it into the eight words of h, and carries the remainder into the next
// read. After the last read that remainder is padded in tail and goes through compress too; only
// then does h hold the digest.
const uint32_t k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31, since a shift by 32 is undefined; the calls here pass 2 to 25.
uint32_t rotate(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

void compress(uint32_t h[8], const unsigned char* block)
{
    uint32_t w[64];
    // Built byte by byte, high byte first, so the host's byte order does not matter. The casts
    // come before the shifts because a byte would otherwise be shifted as a signed int.
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 |
               uint32_t(block[4 * i + 2]) << 8 | block[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], x = h[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 =
            x + (rotate(e, 6) ^ rotate(e, 11) ^ rotate(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
        const uint32_t t2 =
            (rotate(a, 2) ^ rotate(a, 13) ^ rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        x = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Added to the old state, not stored over it: each block's result depends on those before it,
    // so blocks must come in file order.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += x;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || std::strcmp(argv[1], "-hashfile") != 0 ||
        std::strcmp(argv[3], "SHA256") != 0) {
        std::fputs("this stand-in knows only: certutil -hashfile NAME SHA256\n", stderr);
        return 1;
    }
    std::FILE* file = std::fopen(argv[2], "rb");
    if (file == nullptr) {
        std::printf(
            "CertUtil: -hashfile command FAILED: 0x80070002 (WIN32: 2 ERROR_FILE_NOT_FOUND)"
            "\nCertUtil: The system cannot find the file specified.\n");
        return 2;
    }
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    static unsigned char buffer[1 << 16];
    unsigned char tail[128] = {};
    uint64_t length = 0;
    size_t got, kept = 0;
    // After a read of 100 bytes, one block is compressed and 36 bytes move to the front, where the
    // next read continues. kept stays below 64, so fread is never asked for zero bytes.
    while ((got = std::fread(buffer + kept, 1, sizeof buffer - kept, file)) > 0) {
        length += got;
        got += kept;
        size_t done = 0;
        for (; done + 64 <= got; done += 64)
            compress(h, buffer + done);
        kept = got - done;
        // With fewer than 64 bytes in hand done is 0 and the two ranges coincide, which memcpy
        // does not allow.
        std::memmove(buffer, buffer + done, kept);
    }
    std::fclose(file);
    std::memcpy(tail, buffer, kept);
    tail[kept] = 0x80;
    // Nine bytes must follow the data, the 0x80 and the eight of the length: 55 kept bytes fit one
    // block, 56 need two.
    const size_t blocks = kept + 9 > 64 ? 2 : 1;
    // The length goes in as bits, lowest byte last: a 3-byte file ends in 0x18.
    for (int i = 0; i < 8; ++i)
        tail[blocks * 64 - 1 - i] = static_cast<unsigned char>((length * 8) >> (8 * i));
    for (size_t i = 0; i < blocks; ++i)
        compress(h, tail + 64 * i);
    std::printf("SHA256 hash of %s:\n", argv[2]);
    for (uint32_t word : h)
        std::printf("%08x", static_cast<unsigned>(word));
    std::printf("\nCertUtil: -hashfile command completed successfully.\n");
    return 0;
}
