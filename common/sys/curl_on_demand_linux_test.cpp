/*
 * Checks the on-demand libcurl functions from three sides: nothing is mapped until a call needs
 * it, a library that cannot be used turns calls into plain errors, and a real transfer gets its
 * arguments and results through unchanged. Loading happens once per process and cannot be undone,
 * so the first two are run by starting this program again through run_alone, with the disabled
 * CurlOnDemandAlone cases as the child's body. The transfer runs in the normal process against
 * OneReplyServer, which records the request on a thread of its own and sends back a fixed reply.
 */
#include "common/sys/curl_on_demand.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/sys/files.h"
#include "common/sys/process.h"
#include "common/sys/socket.h"

namespace tarvel::sys {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The kernel lists each mapped file by its path in /proc/self/maps, so a loaded libcurl shows by
// name. An unreadable list fails the test and answers false.
bool curl_mapped() {
  auto maps = read_whole_file("/proc/self/maps");
  EXPECT_TRUE(maps.has_value());
  return maps && maps->find("libcurl") != std::string::npos;
}

// Whether libcurl is loaded is a property of the whole process, so these cases run in a
// fresh one: this test program again, with only the named case (disabled in a normal run).
void run_alone(const std::string& test, std::vector<EnvVar> env = {}) {
  auto self = executable_path();
  ASSERT_TRUE(self) << self.error().text();
  // The child finds its case only when `test` matches a CurlOnDemandAlone name exactly, DISABLED_
  // prefix included.
  Command command{*self, {"--gtest_also_run_disabled_tests", "--gtest_filter=CurlOnDemandAlone." + test}, false,
                  std::move(env), {}};
  SpawnOptions options;
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::SameAsStdout;
  auto child = spawn(command, options);
  ASSERT_TRUE(child) << child.error().text();
  PipeEnd out = child->take_stdout();
  std::string output;
  // Read to the end before waiting: a child with more output than the pipe holds would block in
  // its write and never exit.
  ASSERT_TRUE(out.read_to_end(output));
  auto code = child->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << output;
  // The exit code alone is not enough, since a filter that matches no test also ends with 0; a
  // misspelt name is caught here.
  EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test.")) << output;
}

TEST(CurlOnDemand, LibcurlIsLoadedWithTheFirstCallNotAtStart) { run_alone("DISABLED_LoadedByTheFirstCall"); }

TEST(CurlOnDemandAlone, DISABLED_LoadedByTheFirstCall) {
  EXPECT_FALSE(curl_mapped());
  // Freeing nothing is not a first use.
  curl_easy_cleanup(nullptr);
  // The null check in each cleanup function comes before its use of curl_library(), so these calls
  // leave libcurl unmapped.
  curl_slist_free_all(nullptr);
  curl_url_cleanup(nullptr);
  EXPECT_FALSE(curl_mapped());
  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(curl_mapped());
  EXPECT_EQ(curl_load_error(), "");
  curl_easy_cleanup(handle);
}

#if TARVEL_TEST_HOOKS
// The two files fail at different steps of load(): the first in dlopen, the second in dlsym on the
// first function looked up, after which the handle is closed again.
TEST(CurlOnDemand, WithoutALoadableLibcurlEveryCallFailsAsAStartAndTheProcessGoesOn) {
  struct Case {
    const char* file;
    const char* reason;
  } cases[] = {
      {"/nonexistent-tarvel-curl/libcurl.so.4", "/nonexistent-tarvel-curl/libcurl.so.4: cannot open shared object"},
      // Loads, but is no libcurl.
      {"libc.so.6", "undefined symbol: curl_global_init"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The child is told only a test name, so the file and the expected reason travel in its
    // environment.
    run_alone("DISABLED_NoLibrary", {{"TARVEL_CURL_TEST_LIBRARY", c.file}, {"TARVEL_CURL_TEST_REASON", c.reason}});
  }
}

TEST(CurlOnDemandAlone, DISABLED_NoLibrary) {
  const char* file = std::getenv("TARVEL_CURL_TEST_LIBRARY");
  const char* reason = std::getenv("TARVEL_CURL_TEST_REASON");
  ASSERT_TRUE(file != nullptr && reason != nullptr);
  // Must come before any libcurl call, curl_load_error() included: the first one fixes the library
  // for the rest of the process.
  set_curl_library_for_test(file);

  EXPECT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_easy_init(), nullptr);
  EXPECT_EQ(curl_easy_setopt(nullptr, CURLOPT_URL, "http://127.0.0.1/"), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_easy_setopt(nullptr, CURLOPT_NOSIGNAL, 1L), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_easy_perform(nullptr), CURLE_FAILED_INIT);
  // An arbitrary start value that must survive, showing that a failed getinfo writes nothing
  // through the caller's pointer.
  long status = 7;
  EXPECT_EQ(curl_easy_getinfo(nullptr, CURLINFO_RESPONSE_CODE, &status), CURLE_FAILED_INIT);
  EXPECT_EQ(status, 7);
  EXPECT_EQ(curl_slist_append(nullptr, "X-A: b"), nullptr);
  EXPECT_EQ(curl_url(), nullptr);
  EXPECT_EQ(curl_url_set(nullptr, CURLUPART_URL, "http://127.0.0.1/", 0), CURLUE_BAD_HANDLE);

  const std::string error = curl_load_error();
  EXPECT_THAT(error, HasSubstr(reason));
  EXPECT_EQ(std::string(curl_easy_strerror(CURLE_FAILED_INIT)), "libcurl could not be loaded: " + error);
  EXPECT_EQ(std::string(curl_url_strerror(CURLUE_BAD_HANDLE)), "libcurl could not be loaded: " + error);

  curl_easy_cleanup(nullptr);
  curl_slist_free_all(nullptr);
  curl_url_cleanup(nullptr);
  EXPECT_FALSE(curl_mapped());
}
#endif

// One HTTP exchange on loopback: the request as it came, and a fixed reply.
class OneReplyServer {
 public:
  // Port 0 lets the system pick a free one, which port() reports. The listener exists before the
  // thread starts, so a client may connect as soon as the constructor returns.
  explicit OneReplyServer(std::string reply) : listener_(*Listener::bind("127.0.0.1", 0)) {
    worker_ = std::jthread([this, reply = std::move(reply)] {
      auto client = listener_.accept(deadline_in(20s));
      if (!client) return;
      char buffer[4096];
      std::size_t head_end = std::string::npos;
      std::size_t wanted = 0;
      // Reads until the blank line, then until the announced body is in. With the head ending at
      // 200 and a length of 8, it stops at 200 + 4 + 8 = 212 bytes; without a Content-Length it
      // stops after the blank line.
      while (head_end == std::string::npos || request_.size() < head_end + 4 + wanted) {
        auto n = client->read_some(buffer, sizeof buffer, deadline_in(20s));
        if (!n || *n == 0) break;
        request_.append(buffer, *n);
        if (head_end == std::string::npos && (head_end = request_.find("\r\n\r\n")) != std::string::npos) {
          if (auto at = request_.find("Content-Length: "); at != std::string::npos && at < head_end) {
            // 16 is the length of "Content-Length: "; stoul stops at the carriage return after the
            // digits.
            wanted = std::stoul(request_.substr(at + 16));
          }
        }
      }
      (void)client->write_all(reply, deadline_in(20s));
      client->shutdown_write();
    });
  }

  std::uint16_t port() const { return listener_.port(); }
  // Waits for the exchange's end.
  const std::string& request() {
    // After the join the thread no longer touches request_, so it can be read without a lock. Call
    // this once: joining a second time throws.
    worker_.join();
    return request_;
  }

 private:
  Listener listener_;
  std::string request_;
  // Declared last so that it is destroyed first: its destructor joins the thread while listener_
  // and request_ still exist.
  std::jthread worker_;
};

// Serves both body and headers. Returning fewer bytes than were given would make libcurl abort the
// transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Any result but 0 would abort the transfer.
int count_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  ++*static_cast<int*>(user);
  return 0;
}

TEST(CurlOnDemand, ATransferPassesEveryKindOfArgumentThroughAndReadsItsResults) {
  OneReplyServer server(
      "HTTP/1.1 201 Created\r\nContent-Length: 11\r\nX-Reply: yes\r\nConnection: close\r\n\r\nhello world");
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  curl_slist* headers = curl_slist_append(nullptr, "X-Probe: one");
  // A name without a value removes that header, so libcurl does not wait for a "100 Continue" the
  // server never sends.
  headers = curl_slist_append(headers, "Expect:");
  ASSERT_NE(headers, nullptr);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/upload";
  const std::string fields = "abcdefgh and what the size leaves out";
  std::string body;
  std::string head;
  int progress_calls = 0;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // libcurl refuses a blob over its 8 MB input limit, which only a blob that reached it can be.
  std::string roots(8'000'001, 'x');
  curl_blob oversized{roots.data(), roots.size(), CURL_BLOB_NOCOPY};
  curl_blob blob{roots.data(), 64, CURL_BLOB_COPY};

  // Together these options take every typed branch of curl_easy_setopt: long, data pointer,
  // function pointer, curl_off_t and blob.
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_PROXY, ""), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_USERAGENT, "Tarvel-test/1"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 20'000L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers), CURLE_OK);
  // libcurl keeps this pointer without copying the text, so `fields` has to outlive the transfer.
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, fields.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(8)), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, collect), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &head), CURLE_OK);
  // Progress is off by default; without this the callback below would not be called.
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, count_progress), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &progress_calls), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &oversized), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob), CURLE_OK);

  ASSERT_EQ(curl_easy_perform(handle), CURLE_OK) << error_buffer;
  const std::string& request = server.request();
  EXPECT_TRUE(request.starts_with("POST /upload HTTP/1.1\r\n")) << request;
  EXPECT_THAT(request, HasSubstr("\r\nUser-Agent: Tarvel-test/1\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nX-Probe: one\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nContent-Length: 8\r\n"));
  // Only the first eight bytes of `fields` arrive, so the curl_off_t size went through intact.
  EXPECT_TRUE(request.ends_with("\r\n\r\nabcdefgh")) << request;
  EXPECT_EQ(body, "hello world");
  EXPECT_THAT(head, HasSubstr("\r\nX-Reply: yes\r\n"));
  EXPECT_GT(progress_calls, 0);

  long status = 0;
  EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
  EXPECT_EQ(status, 201);
  curl_off_t downloaded = 0;
  EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &downloaded), CURLE_OK);
  EXPECT_EQ(downloaded, 11);
  curl_off_t uploaded = 0;
  EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &uploaded), CURLE_OK);
  EXPECT_EQ(uploaded, 8);
  // The text belongs to the handle, so it is compared before the cleanup.
  char* effective = nullptr;
  EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective), CURLE_OK);
  EXPECT_EQ(std::string(effective != nullptr ? effective : ""), url);

  // The handle refers to this list during the transfer, so it is freed only afterwards.
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
}

TEST(CurlOnDemand, UrlChecksAndErrorTextsAreLibcurlsOwn) {
  CURLU* url = curl_url();
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(curl_url_set(url, CURLUPART_URL, "http://127.0.0.1:8080/", 0), CURLUE_OK);
  // The IPv6 bracket is never closed, so libcurl's parser refuses the address.
  CURLUcode refused = curl_url_set(url, CURLUPART_URL, "http://[::1/", 0);
  EXPECT_NE(refused, CURLUE_OK);
  curl_url_cleanup(url);
  for (std::string text : {curl_url_strerror(refused), curl_easy_strerror(CURLE_COULDNT_CONNECT)}) {
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(text.starts_with("libcurl could not be loaded")) << text;
  }
  EXPECT_EQ(std::string(curl_easy_strerror(CURLE_OK)), "No error");
}

}  // namespace
}  // namespace tarvel::sys
