// Puts the test process into a private network namespace with only "lo" up,
// so that nothing it sends reaches the machine's interfaces. Each test case
// runs as its own process, and the namespace goes with the process.
#pragma once

#include <sched.h>
#include <net/if.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace browse_test {

// Empty on success, else why the namespace could not be made.
inline std::string enter_private_netns()
{
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("cannot create a network namespace: ") + std::strerror(errno);
    if (std::system("ip link set lo up") != 0)
        return "cannot bring up lo in the namespace";
    return {};
}

inline unsigned lo_index()
{
    return if_nametoindex("lo");
}

// A second host: a thread of this process in a network namespace of its
// own, joined to the test's namespace by a veth pair. Work handed to run()
// executes on that thread, so the sockets it opens live over there.
class PeerNetns {
public:
    // here_addr and the there_addrs are "address/prefix"; the first of
    // there_addrs is the peer's primary address.
    std::string start(const std::string &here_if, const std::string &here_addr,
                      const std::string &there_if, const std::vector<std::string> &there_addrs)
    {
        thread_ = std::thread([this] { loop(); });
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return tid_ != 0; });
        }
        if (tid_ < 0)
            return "the peer thread could not get a network namespace";
        std::string cmd = "ip link add " + here_if + " type veth peer name " + there_if +
                          " netns " + std::to_string(tid_) + " && ip addr add " + here_addr +
                          " dev " + here_if + " && ip link set " + here_if + " up";
        if (std::system(cmd.c_str()) != 0)
            return "cannot create the veth pair";
        std::string there = "ip link set lo up";
        for (const std::string &a : there_addrs)
            there += " && ip addr add " + a + " dev " + there_if;
        there += " && ip link set " + there_if + " up";
        int rc = -1;
        run([&] { rc = std::system(there.c_str()); });
        return rc == 0 ? "" : "cannot configure the peer's end";
    }

    // Runs fn on the peer's thread and waits for it.
    void run(const std::function<void()> &fn)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        task_ = &fn;
        cv_.notify_all();
        cv_.wait(lock, [this] { return task_ == nullptr; });
    }

    ~PeerNetns()
    {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
            cv_.notify_all();
        }
        thread_.join();
    }

private:
    void loop()
    {
        bool ok = unshare(CLONE_NEWNET) == 0;
        std::unique_lock<std::mutex> lock(mutex_);
        tid_ = ok ? static_cast<long>(syscall(SYS_gettid)) : -1;
        cv_.notify_all();
        while (ok) {
            cv_.wait(lock, [this] { return quit_ || task_ != nullptr; });
            if (quit_)
                return;
            (*task_)();
            task_ = nullptr;
            cv_.notify_all();
        }
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    long tid_ = 0;
    const std::function<void()> *task_ = nullptr;
    bool quit_ = false;
};

} // namespace browse_test

#define BROWSE_ENTER_NETNS()                                                                      \
    do {                                                                                          \
        std::string netns_error_ = browse_test::enter_private_netns();                            \
        if (!netns_error_.empty())                                                                \
            GTEST_SKIP() << netns_error_;                                                         \
    } while (0)
