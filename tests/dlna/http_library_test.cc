// What the HLS server's connection accounting (core/hls_admission.h) takes
// from libmicrohttpd, checked against the installed library with the
// server's own way of running it (a pool of worker threads that accept
// themselves): the accept policy and the start notice of a connection run
// on one worker, one right after the other, with no other callback of that
// worker between them; and a connection that the policy admitted and the
// library then failed to set up is never notified at all, neither started
// nor closed.
#include <microhttpd.h>
#include <pthread.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dlna/raw_http.h"

// The failed set-up below asks for a connection memory pool that cannot be
// had; under the sanitizers such an allocation must fail as it does in a
// plain build, not end the process.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using namespace std::chrono_literals;

enum class Event { Admitted, Started, Closed, Other };

// Every callback of one daemon, by the worker thread it ran on.
struct Journal {
  std::mutex mutex;
  std::map<pthread_t, std::vector<Event>> by_thread;

  void note(Event e) {
    std::lock_guard lock(mutex);
    by_thread[pthread_self()].push_back(e);
  }
  size_t count(Event e) {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (const auto& [thread, events] : by_thread) n += std::count(events.begin(), events.end(), e);
    return n;
  }
  // Start notices whose worker's previous callback was not the policy's
  // admission.
  size_t starts_not_right_after_admission() {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (const auto& [thread, events] : by_thread) {
      for (size_t i = 0; i < events.size(); ++i) {
        if (events[i] == Event::Started && (i == 0 || events[i - 1] != Event::Admitted)) ++n;
      }
    }
    return n;
  }
};

MHD_Result admit(void* cls, const sockaddr*, socklen_t) {
  static_cast<Journal*>(cls)->note(Event::Admitted);
  return MHD_YES;
}

void notify(void* cls, MHD_Connection*, void**, MHD_ConnectionNotificationCode code) {
  static_cast<Journal*>(cls)->note(code == MHD_CONNECTION_NOTIFY_STARTED ? Event::Started : Event::Closed);
}

void* uri_seen(void* cls, const char*, MHD_Connection*) {
  static_cast<Journal*>(cls)->note(Event::Other);
  return nullptr;
}

void completed(void* cls, MHD_Connection*, void**, MHD_RequestTerminationCode) {
  static_cast<Journal*>(cls)->note(Event::Other);
}

MHD_Result answer(void* cls, MHD_Connection* connection, const char*, const char*, const char*, const char*, size_t*,
                  void** state) {
  static_cast<Journal*>(cls)->note(Event::Other);
  static int seen;
  if (*state == nullptr) {
    *state = &seen;
    return MHD_YES;
  }
  MHD_Response* response = MHD_create_response_from_buffer(2, const_cast<char*>("ok"), MHD_RESPMEM_PERSISTENT);
  const MHD_Result r = MHD_queue_response(connection, 200, response);
  MHD_destroy_response(response);
  return r;
}

// A daemon run as the HLS server runs it, with `pool_bytes` of memory per
// connection.
MHD_Daemon* start(Journal& journal, size_t pool_bytes) {
  return MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ITC, 0, &admit, &journal, &answer, &journal,
                          MHD_OPTION_THREAD_POOL_SIZE, 8u, MHD_OPTION_CONNECTION_MEMORY_LIMIT, pool_bytes,
                          MHD_OPTION_CONNECTION_LIMIT, 1000u, MHD_OPTION_NOTIFY_CONNECTION, &notify, &journal,
                          MHD_OPTION_NOTIFY_COMPLETED, &completed, &journal, MHD_OPTION_URI_LOG_CALLBACK, &uri_seen,
                          &journal, MHD_OPTION_END);
}

// Clients on several threads, each connection asking once and closing;
// some keep a few connections open at a time.
void run_clients(uint16_t port, int threads, int per_thread) {
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([port, per_thread, t] {
      std::vector<int> open;
      for (int i = 0; i < per_thread; ++i) {
        const int fd = raw_http::connect_to("127.0.0.1", port);
        if (fd < 0) continue;
        raw_http::send_all(fd, "GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
        open.push_back(fd);
        if (open.size() > static_cast<size_t>(t % 4)) {
          // Its answer (or its close) first.
          pollfd p{open.front(), POLLIN, 0};
          ::poll(&p, 1, 2000);
          ::close(open.front());
          open.erase(open.begin());
        }
      }
      for (int fd : open) ::close(fd);
    });
  }
  for (auto& c : clients) c.join();
}

uint16_t port_of(MHD_Daemon* daemon) { return MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT)->port; }

TEST(HttpLibrary, StartNoticeFollowsTheAdmissionOnItsWorker) {
  Journal journal;
  MHD_Daemon* daemon = start(journal, 32 * 1024);
  ASSERT_NE(daemon, nullptr);
  run_clients(port_of(daemon), 8, 50);
  MHD_stop_daemon(daemon);
  const size_t admitted = journal.count(Event::Admitted);
  EXPECT_GE(admitted, 350u);
  EXPECT_EQ(journal.count(Event::Started), admitted);
  EXPECT_EQ(journal.count(Event::Closed), admitted);
  EXPECT_EQ(journal.starts_not_right_after_admission(), 0u);
  // The workers accept for themselves.
  EXPECT_GT(journal.by_thread.size(), 1u);
}

TEST(HttpLibrary, AConnectionNotSetUpAfterItsAdmissionIsNeverNotified) {
  Journal journal;
  MHD_Daemon* daemon = start(journal, size_t{1} << 45);  // no such memory pool
  ASSERT_NE(daemon, nullptr);
  run_clients(port_of(daemon), 4, 10);
  MHD_stop_daemon(daemon);
  EXPECT_EQ(journal.count(Event::Admitted), 40u);
  EXPECT_EQ(journal.count(Event::Started), 0u);
  EXPECT_EQ(journal.count(Event::Closed), 0u);
  EXPECT_EQ(journal.count(Event::Other), 0u);
}

}  // namespace
