/*
 * Builds sample firmware releases for the simulated racks. For each model there is a main image
 * and, where the model has one, an FPGA image; each image is a fixed header followed by
 * pseudo-random bytes. A 16-byte Update.dat holds the CRC-32 of each image. write_sample_release
 * writes these files into the model's folder under a root, and sample_header reads an image's
 * header back.
 */
#include "sim/racks/sample_firmware.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "netaudio/platform/aud_bytes.h"

namespace osim {

namespace {

const char kMagic[24] = "OSTRAND SAMPLE FIRMWARE";
const char kNotice[24] = "NOT DEVICE FIRMWARE";

struct Model {
    const char *name;
    const char *folder;
    uint8_t id[8];
    size_t main_size;
    size_t fpga_size;  // 0: no FPGA image
};
// Sizes a few hundred KiB, none a whole number of 1024-byte chunks.
const Model kModels[] = {
    {"Birch", "UpdTarn", {'K', 'R', 'V', 'L', 'B', 'I', 'R', 0}, 300 * 1024 + 517, 200 * 1024 + 700},
    {"Aster", "UpdFell", {'K', 'R', 'V', 'L', 'A', 'S', 'T', 0}, 356 * 1024 + 93, 224 * 1024 + 1},
    {"Cedar", "UpdMere", {'K', 'R', 'V', 'L', 'C', 'E', 'D', 0}, 180 * 1024 + 333, 0},
};

const Model *find_model(const std::string &name)
{
    for (const Model &m : kModels)
        if (name == m.name)
            return &m;
    return nullptr;
}

bool write_file(const std::string &path, const uint8_t *data, size_t size, std::string *error)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = std::fwrite(data, 1, size, f) == size;
    const int e = errno;
    // The file is closed even when the write fell short; the write's errno is kept in e because
    // fclose may change errno.
    if (std::fclose(f) != 0 || !ok) {
        *error = path + ": " + std::strerror(ok ? errno : e);
        return false;
    }
    return true;
}

// Makes the folder and any missing parents.
bool make_folder(const std::string &path, std::string *error)
{
    // Starts at index 1 so a leading slash is not made a folder; for "a/b/c" it makes "a" and
    // "a/b", ignoring their errors, and only the final mkdir decides the result.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        (void)::mkdir(path.substr(0, slash).c_str(), 0755);
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
        return true;
    *error = path + ": " + std::strerror(errno);
    return false;
}

} // namespace

uint32_t crc32(const uint8_t *data, size_t size)
{
    // A byte at a time: a rack checks a whole release at its end.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int bit = 0; bit < 8; ++bit)
                c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
            t[n] = c;
        }
        return t;
    }();
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < size; ++i)
        crc = (crc >> 8) ^ table[(crc ^ data[i]) & 0xffu];
    // Starts from all ones and inverts at the end, so an empty input gives 0.
    return ~crc;
}

std::vector<uint8_t> sample_image(char kind, const uint8_t model_id[8], const uint8_t version[3], size_t size)
{
    // No image is shorter than the header. The header fields written below (24 + 1 + 3 + 8 + 4 +
    // 24) come to 64 bytes, and the length field records the whole image size.
    if (size < kSampleHeaderSize)
        size = kSampleHeaderSize;
    std::vector<uint8_t> image(size);
    aud_writer_t w = aud_writer_make(image.data(), kSampleHeaderSize);
    (void)aud_writer_bytes(&w, kMagic, sizeof kMagic);
    (void)aud_writer_u8(&w, static_cast<uint8_t>(kind));
    (void)aud_writer_bytes(&w, version, 3);
    (void)aud_writer_bytes(&w, model_id, 8);
    (void)aud_writer_be32(&w, static_cast<uint32_t>(size));
    (void)aud_writer_bytes(&w, kNotice, sizeof kNotice);
    // xorshift32 seeded by the image's kind and model: the same release on
    // every build.
    uint32_t x = 0x9e3779b9u ^ (static_cast<uint32_t>(static_cast<uint8_t>(kind)) << 24) ^ crc32(model_id, 8);
    for (size_t i = kSampleHeaderSize; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Each byte is bits 11 to 18 of the xorshift state. The state depends only on kind and
        // model id, so two releases of one model share their body bytes and differ in header and
        // length.
        image[i] = static_cast<uint8_t>(x >> 11);
    }
    return image;
}

bool sample_header(const uint8_t *data, size_t size, SampleHeader *out)
{
    aud_reader_t r = aud_reader_make(data, size);
    uint8_t magic[24], kind;
    SampleHeader h;
    // A short read or a wrong magic gives false and leaves *out untouched; the trailing notice is
    // never read.
    if (aud_reader_bytes(&r, magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0 ||
        aud_reader_u8(&r, &kind) || aud_reader_bytes(&r, h.version, 3) || aud_reader_bytes(&r, h.model_id, 8) ||
        aud_reader_be32(&r, &h.length))
        return false;
    h.kind = static_cast<char>(kind);
    *out = h;
    return true;
}

std::array<uint8_t, 16> sample_update_dat(const std::vector<uint8_t> &main, const std::vector<uint8_t> &fpga)
{
    std::array<uint8_t, 16> dat{};
    aud_writer_t w = aud_writer_make(dat.data(), dat.size());
    (void)aud_writer_bytes(&w, "SAMPLE\0\0", 8);
    (void)aud_writer_be32(&w, crc32(main.data(), main.size()));
    (void)aud_writer_be32(&w, crc32(fpga.data(), fpga.size()));
    return dat;
}

bool sample_model(const std::string &model, std::string *folder, uint8_t model_id[8])
{
    const Model *m = find_model(model);
    if (!m)
        return false;
    if (folder)
        *folder = m->folder;
    if (model_id)
        std::memcpy(model_id, m->id, 8);
    return true;
}

bool write_sample_release(const std::string &root, const std::string &model, const SampleRelease &release,
                          std::string *error)
{
    std::string ignored;
    if (!error)
        error = &ignored;
    const Model *m = find_model(model);
    if (!m) {
        *error = "no firmware for model " + model;
        return false;
    }
    const std::string folder = root + "/" + m->folder;
    if (!make_folder(root, error) || !make_folder(folder, error))
        return false;
    const std::vector<uint8_t> main =
        sample_image('M', m->id, release.version, release.main_size ? release.main_size : m->main_size);
    std::vector<uint8_t> fpga;
    if (m->fpga_size)
        fpga = sample_image('F', m->id, release.version, release.fpga_size ? release.fpga_size : m->fpga_size);
    const std::array<uint8_t, 16> dat = sample_update_dat(main, fpga);
    // Files are written in the order main, FPGA, Update.dat; the first failure stops the rest and
    // leaves its message in *error. A model with no FPGA size, such as Cedar, gets no DT_FPGA.bin.
    return write_file(folder + "/DT_Main.bin", main.data(), main.size(), error) &&
           (fpga.empty() || write_file(folder + "/DT_FPGA.bin", fpga.data(), fpga.size(), error)) &&
           write_file(folder + "/Update.dat", dat.data(), dat.size(), error);
}

} // namespace osim
