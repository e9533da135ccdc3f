// ostrand-sample-firmware: writes a sample firmware release that the
// simulated racks accept, in the layout of a real one: version.txt and one
// folder per model with DT_Main.bin, DT_FPGA.bin and Update.dat. The same
// arguments give the same bytes on every run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/racks/sample_firmware.h"

// Reads a target folder, then any number of "--version MAJOR.MINOR[.BOX]" and "--model
// NAME[:MAIN[:FPGA]]" arguments, and checks each model name against the known sample models. It
// writes one sample release per model, or Birch and Aster when no model is given, through
// write_sample_release, which receives a copy of the version together with that model's image
// sizes. version.txt is written last, so it only appears once every model folder has been written.
// Bad arguments exit with 2 and a failed write exits with 1.
static void usage(std::FILE *to)
{
    std::fprintf(to,
                 "usage: ostrand-sample-firmware FOLDER [--version MAJOR.MINOR[.BOX]]\n"
                 "                              [--model NAME[:MAIN_BYTES[:FPGA_BYTES]]]...\n"
                 "Writes FOLDER/version.txt and, for each model (default Birch and Aster),\n"
                 "FOLDER/<model folder>/DT_Main.bin, DT_FPGA.bin (not for Cedar) and Update.dat.\n"
                 "NAME is Birch, Aster or Cedar. The images are sample data for the simulated\n"
                 "racks, not device firmware.\n");
}

int main(int argc, char **argv)
{
    // With no arguments the usage goes to stderr and the exit code is 2. A first argument starting
    // with '-' (for example --help) is taken as a request for help, so the usage goes to stdout
    // with exit code 0.
    if (argc < 2 || argv[1][0] == '-') {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string root = argv[1];
    osim::SampleRelease release;
    struct ModelSizes {
        std::string name;
        size_t main_size = 0, fpga_size = 0;
    };
    std::vector<ModelSizes> models;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // A trailing "--version" or "--model" with no value fails the "i + 1 < argc" test and
        // falls through to the usage error.
        if (a == "--version" && i + 1 < argc) {
            unsigned major = 0, minor = 0, box = 0;
            char tail = 0;
            // The trailing %c catches extra text. "1.4" gives 2 and "1.4.2" gives 3, while
            // "1.4.2x" gives 4 and "1" gives 1, and both of those are refused. With two parts, box
            // stays 0.
            const int n = std::sscanf(argv[++i], "%u.%u.%u%c", &major, &minor, &box, &tail);
            if ((n != 2 && n != 3) || major > 255 || minor > 255 || box > 255) {
                usage(stderr);
                return 2;
            }
            release.version[0] = static_cast<uint8_t>(major);
            release.version[1] = static_cast<uint8_t>(minor);
            release.version[2] = static_cast<uint8_t>(box);
        } else if (a == "--model" && i + 1 < argc) {
            ModelSizes m;
            std::string text = argv[++i];
            // "Birch:4096:1024" gives main 4096 and FPGA 1024, and "Birch:4096" leaves FPGA at 0.
            // Any non-digit left over, as in "Birch:4k", ends with the usage error.
            const size_t colon = text.find(':');
            m.name = text.substr(0, colon);
            if (colon != std::string::npos) {
                char *end = nullptr;
                m.main_size = std::strtoul(text.c_str() + colon + 1, &end, 10);
                if (end && *end == ':')
                    m.fpga_size = std::strtoul(end + 1, &end, 10);
                if (!end || *end) {
                    usage(stderr);
                    return 2;
                }
            }
            // Both outputs are null, so the call only checks that the name is a known model.
            if (!osim::sample_model(m.name, nullptr, nullptr)) {
                std::fprintf(stderr, "ostrand-sample-firmware: no model %s\n", m.name.c_str());
                return 2;
            }
            models.push_back(m);
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (models.empty())
        models = {{"Birch"}, {"Aster"}};

    std::string error;
    for (const ModelSizes &m : models) {
        osim::SampleRelease r = release;
        r.main_size = m.main_size;
        r.fpga_size = m.fpga_size;
        // The run stops at the first model that fails. Folders already written stay, and
        // version.txt is not written.
        if (!osim::write_sample_release(root, m.name, r, &error)) {
            std::fprintf(stderr, "ostrand-sample-firmware: %s\n", error.c_str());
            return 1;
        }
    }
    // The first line is the release's version; the box number is not part of it.
    const std::string version_path = root + "/version.txt";
    std::FILE *f = std::fopen(version_path.c_str(), "w");
    // The fclose result is checked as well, because buffered output can fail only when it is
    // flushed.
    if (!f || std::fprintf(f, "%u.%u\n", release.version[0], release.version[1]) < 0 || std::fclose(f) != 0) {
        std::fprintf(stderr, "ostrand-sample-firmware: cannot write %s\n", version_path.c_str());
        return 1;
    }
    return 0;
}
