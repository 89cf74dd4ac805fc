// A built program running in the background whose standard output and
// error come through a FIFO, read line by line with a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace bxtest {

class LiveProgram {
public:
    // name: a FIFO of that name is made under /var/tmp.
    LiveProgram(const std::string &name, const std::vector<std::string> &argv,
                const std::vector<std::string> &env = {}) {
        std::string fifo = "/var/tmp/" + name + ".fifo";
        unlink(fifo.c_str());
        if (mkfifo(fifo.c_str(), 0600) != 0) return;
        // Opened for reading first, so the program's open for writing
        // does not wait.
        fd_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        child_ = start_program(argv, env, fifo);
    }
    ~LiveProgram() {
        if (child_.pid > 0) {
            kill_child(child_, SIGKILL);
            wait_child(child_, 5000);
        }
        if (fd_ >= 0) close(fd_);
    }
    LiveProgram(const LiveProgram &) = delete;
    LiveProgram &operator=(const LiveProgram &) = delete;

    // The next line without its newline; empty with *ok false when none
    // came within timeout_ms or the program closed its end.
    std::string line(int timeout_ms = 20000, bool *ok = nullptr) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (ok != nullptr) *ok = true;
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (fd_ < 0 || left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n > 0) {
                buffer_.append(buf, static_cast<size_t>(n));
                writer_seen_ = true;
            } else if (n == 0 && writer_seen_) {
                break;  // the program has closed its end
            } else if (n == 0) {
                // No writer yet or any more: wait a little for one.
                poll(nullptr, 0, 1);
            }
        }
        if (ok != nullptr) *ok = false;
        return {};
    }

    // Lines until one that contains piece (included); fails the test when
    // it does not come.
    std::vector<std::string> lines_until(const std::string &piece, int timeout_ms = 20000) {
        std::vector<std::string> lines;
        for (;;) {
            bool ok = false;
            std::string l = line(timeout_ms, &ok);
            if (!ok) {
                ADD_FAILURE() << "no line with '" << piece << "'; got:\n" << join(lines);
                return lines;
            }
            lines.push_back(l);
            if (l.find(piece) != std::string::npos) return lines;
        }
    }

    void signal(int sig) { kill_child(child_, sig); }
    int wait(int timeout_ms = 20000) { return wait_child(child_, timeout_ms); }
    pid_t pid() const { return child_.pid; }

    static std::string join(const std::vector<std::string> &lines) {
        std::string text;
        for (const auto &l : lines) text += l + "\n";
        return text;
    }

private:
    int fd_ = -1;
    Child child_;
    std::string buffer_;
    bool writer_seen_ = false;
};

}  // namespace bxtest
