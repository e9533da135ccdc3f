// ostrand-ctl serve under load. A rack of 16 preamps runs on a thread here;
// 20 WebSocket clients stay connected while gain changes arrive over the API
// at 100 a second on one kept-alive connection. Measured: request sent ->
// CMD_SET_PRE taken by the rack, request sent -> answer, whether every
// client got every change, and the server's resident memory (engine and
// server are one process) at the start and the end.
//   bench-remote [--seconds N] [--rate PER_SECOND] [--clients N]
#include "remote_test_client.h"

#include "sim/netns.h"
#include "sim/racks/rack_thread.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace remote_test;

namespace {

// The rack hook appends to this vector and main reads it; the mutex guards both.
std::mutex g_arrivals_lock;
std::vector<Clock::time_point> g_arrivals;

// Only command 1 is timed. Each arrival adds one timestamp, so the count equals the number of
// set-gain commands the rack received.
void on_command(void *, uint8_t command)
{
    if (command != 1)  // CMD_SET_PRE
        return;
    std::lock_guard<std::mutex> guard(g_arrivals_lock);
    g_arrivals.emplace_back(Clock::now());
}

// The number after "VmRSS:" is parsed by atol, which skips the padding spaces. The result is -1
// when the file cannot be read or has no such line.
long resident_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// v is taken by value, so sorting leaves the caller's vector unchanged. The index is p*(n-1)
// rounded: with 101 values, p 0.99 gives 99.5, so index 99, and p 1.0 gives the maximum.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char **argv)
{
    double seconds = 60;
    int rate = 100, clients = 20;
    // A flag with no value after it, or an unknown argument, is ignored. Values are clamped to at
    // least 1.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::max(1.0, std::atof(argv[++i]));
        else if (a == "--rate" && i + 1 < argc)
            rate = std::max(1, std::atoi(argv[++i]));
        else if (a == "--clients" && i + 1 < argc)
            clients = std::max(1, std::atoi(argv[++i]));
    }
    std::string why;
    if (!osim_enter_private_network(&why)) {
        std::fprintf(stderr, "bench-remote needs a private network namespace (root): %s\n", why.c_str());
        return 1;
    }
    osim::RackThread sim;
    osim::RackThreadOptions options;
    options.port = 8900;
    options.slice_us = 1000;
    if (!sim.start(options) || sim.add({osim::rack_spec("Bench", "Aster", 16, 1)}) != AUD_SUCCESS) {
        std::fprintf(stderr, "simulated rack did not start\n");
        return 1;
    }
    sim.run([](osim::RackNetwork &racks, osim_conmon_t *) {
        osim_rack_set_command_hook(racks.rack("Bench"), on_command, nullptr);
    });
    // mkdtemp fills in the XXXXXX of folder in place. The folder holds the token file serve
    // writes.
    char folder[] = "/tmp/kou-bench-remote.XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    const std::string token_file = std::string(folder) + "/token";
    ServeProcess serve;
    // Listening on port 0 leaves the choice to serve; serve.port() reports the port it chose.
    if (!serve.start(KOU_CTL, {"--listen", "127.0.0.1:0", "--token-file", token_file})) {
        std::fprintf(stderr, "serve did not start: %s\n", serve.err().c_str());
        return 1;
    }
    std::string token;
    std::getline(std::ifstream(token_file), token);
    RequestOptions auth;
    auth.token = token;
    // Polls for up to about 10 s (100 tries, 100 ms apart) until the rack answers 200. The run
    // goes on even if it never does.
    for (int i = 0; i < 100; ++i) {
        if (request(serve.port(), http::verb::get, "/api/racks/Bench", "", auth).status == 200)
            break;
        std::this_thread::sleep_for(100ms);
    }

    std::vector<std::unique_ptr<EventClient>> sockets;
    for (int i = 0; i < clients; ++i) {
        sockets.push_back(std::make_unique<EventClient>());
        // Anything other than 101 (switching protocols) means the upgrade to WebSocket was
        // refused.
        if (sockets.back()->connect(serve.port(), token, TokenIn::Subprotocol) != 101) {
            std::fprintf(stderr, "event socket %d was refused\n", i);
            return 1;
        }
    }
    const long rss_start = resident_kib(serve.pid());
    {
        // Clearing here means arrivals collected from now on pair one-to-one with the sent list.
        std::lock_guard<std::mutex> guard(g_arrivals_lock);
        g_arrivals.clear();
    }

    // One kept-alive connection, as a page holds one.
    net::io_context io;
    tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), serve.port()});
    // With the defaults, 60 s at 100 a second gives 6000 changes.
    const int changes = int(seconds * rate);
    std::vector<Clock::time_point> sent;
    std::vector<double> answered_ms;
    int failed = 0;
    const auto start = Clock::now();
    // At rate 100 the step is 10 ms. Sleeping to an absolute time keeps slow answers from adding
    // drift; a late send goes out at once.
    const auto step = std::chrono::nanoseconds(1000000000LL / rate);
    for (int i = 0; i < changes; ++i) {
        std::this_thread::sleep_until(start + i * step);
        // Preamps cycle 1 to 16. Gain rises 1 dB each full cycle, from 10 dB up to 49 dB, then
        // wraps to 10. Each request therefore differs from that preamp's previous value.
        const int preamp = i % 16 + 1;
        const double db = 10 + (i / 16) % 40;
        // Version 11 is HTTP/1.1, which keeps the connection open between requests.
        http::request<http::string_body> req(http::verb::patch, "/api/racks/Bench/preamps/" + std::to_string(preamp),
                                             11);
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::authorization, "Bearer " + token);
        req.set(http::field::content_type, "application/json");
        req.body() = "{\"gain_db\": " + std::to_string(db) + "}";
        req.prepare_payload();
        const auto t0 = Clock::now();
        sent.push_back(t0);
        // exchange waits for the answer, so only one request is in flight and a slow answer delays
        // the next send.
        const HttpResult r = exchange(socket, req);
        answered_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (r.status != 200)
            ++failed;
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();

    // Every client should have every change; give the last ones a moment.
    std::vector<size_t> delivered(sockets.size());
    auto count_preamp_events = [](EventClient &c) {
        size_t n = 0;
        for (const std::string &m : c.messages())
            n += m.find("\"event\":\"preamp\",\"rack\":\"Bench\"") != std::string::npos;
        return n;
    };
    // One 5 s deadline is shared by all clients, not 5 s for each.
    const auto settle = Clock::now() + 5s;
    for (size_t i = 0; i < sockets.size(); ++i) {
        while ((delivered[i] = count_preamp_events(*sockets[i])) < size_t(changes) && Clock::now() < settle)
            std::this_thread::sleep_for(20ms);
    }
    const long rss_end = resident_kib(serve.pid());

    std::vector<Clock::time_point> arrivals;
    {
        std::lock_guard<std::mutex> guard(g_arrivals_lock);
        arrivals = g_arrivals;
    }
    std::vector<double> to_rack_ms;
    // The i-th arrival is paired with the i-th send, assuming the rack takes commands in order.
    // With unequal counts, only the shorter prefix is used.
    for (size_t i = 0; i < std::min(arrivals.size(), sent.size()); ++i)
        to_rack_ms.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - sent[i]).count());

    std::printf("%d gain changes over the API in %.1f s (%d a second asked), %d event sockets\n", changes, took, rate,
                clients);
    std::printf("  answers other than 200: %d; CMD_SET_PRE at the rack: %zu\n", failed, arrivals.size());
    std::printf("  request -> CMD_SET_PRE at the rack: p50 %.2f ms, p99 %.2f ms, max %.2f ms (p99 goal <= 5 ms)\n",
                percentile(to_rack_ms, 0.5), percentile(to_rack_ms, 0.99), percentile(to_rack_ms, 1.0));
    std::printf("  request -> answer (rack reported): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                percentile(answered_ms, 0.5), percentile(answered_ms, 0.99), percentile(answered_ms, 1.0));
    // clients is at least 1, so delivered is never empty here.
    const size_t fewest = *std::min_element(delivered.begin(), delivered.end());
    const size_t most = *std::max_element(delivered.begin(), delivered.end());
    std::printf("  preamp events per socket: fewest %zu, most %zu of %d changes (%s)\n", fewest, most, changes,
                fewest == size_t(changes) ? "none lost" : "LOST SOME");
    std::printf("  ostrand-ctl serve resident memory: %ld KiB at the start, %ld KiB at the end\n", rss_start, rss_end);

    for (auto &s : sockets)
        s->close();
    const int status = serve.stop();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    // Exit status 0 needs serve to stop with status 0, every answer to be 200, and every client to
    // get every change.
    return status == 0 && failed == 0 && fewest == size_t(changes) ? 0 : 1;
}
