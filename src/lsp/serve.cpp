#include "lsp/serve.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "lsp/json_rpc.h"

namespace kova::lsp {

namespace {
// What the reading thread hands over, in order.
class inbox {
public:
    void put(message_reader::item item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_one();
    }
    // Everything that has come, waiting for at least one item; empty once closed and drained.
    std::deque<message_reader::item> take_all() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !items_.empty() || closed_; });
        return std::exchange(items_, {});
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<message_reader::item> items_;
    bool closed_ = false;
};

void read_messages(platform::standard_streams& streams, inbox& messages) {
    message_reader reader;
    char buffer[64 * 1024];
    for (;;) {
        const std::size_t read = streams.read_input(buffer, sizeof buffer);
        if (read == 0) {
            break;
        }
        reader.feed(std::string_view(buffer, read));
        while (auto item = reader.next()) {
            messages.put(std::move(*item));
        }
    }
    messages.close();
}
}  // namespace

namespace {
int answer_messages(language_server& server, platform::standard_streams& streams, inbox& messages) {
    std::vector<std::string> out;
    for (;;) {
        auto batch = messages.take_all();
        if (batch.empty()) {
            break;  // the input has ended
        }
        // Requests cancelled before their turn are answered as cancelled.
        std::set<std::string> cancelled;
        for (const auto& item : batch) {
            // Only a message that names the method is parsed for it.
            if (item.what == message_reader::item::kind::content &&
                item.content.find("$/cancelRequest") != std::string::npos) {
                if (auto id = language_server::cancelled_id(item.content)) {
                    cancelled.insert(std::move(*id));
                }
            }
        }
        for (const auto& item : batch) {
            out.clear();
            if (item.what == message_reader::item::kind::bad_framing) {
                server.handle_bad_framing(item.content, out);
            } else if (const auto id = cancelled.empty()
                                           ? std::nullopt
                                           : language_server::request_id(item.content);
                       id && cancelled.count(*id) != 0) {
                server.cancel(item.content, out);
            } else {
                server.handle(item.content, out);
            }
            for (const auto& content : out) {
                if (!streams.write_output(framed(content))) {
                    return server.exit_status();  // the client has gone
                }
            }
            if (server.exited()) {
                return server.exit_status();
            }
        }
    }
    return server.exit_status();
}
}  // namespace

int serve(language_server& server, platform::standard_streams& streams) {
    // Shared with the reading thread, which may outlive this call (see below).
    const auto messages = std::make_shared<inbox>();
    std::thread reader([&streams, messages] { read_messages(streams, *messages); });
    const int status = answer_messages(server, streams, *messages);
    // A reader blocked on a pipe that the client keeps open is left to the process's end.
    if (streams.reads_may_block()) {
        reader.detach();
    } else {
        reader.join();
    }
    return status;
}

}  // namespace kova::lsp
