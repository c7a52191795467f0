/*
 * Runs the Windows pipe stream against a real server process, started through SeamPeer with the
 * pipe's name, the client's process id and a mode. The tests open the pipe with retries while the
 * server starts, exchange frames or single bytes, and compare the server's exit code with the
 * expected outcome. They cover a full round trip, a server expecting another client, and a server
 * that stays silent past the deadline.
 */
#include "desktop/platform/tun_pipe.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <winternl.h>

#include <chrono>
#include <string>
#include <thread>

#include "desktop/platform/seam_peer.h"

namespace tarvel::platform {
namespace {

using namespace std::chrono_literals;
using test::SeamPeer;

std::filesystem::path pipe_path(const std::wstring& name) { return std::filesystem::path(L"\\\\.\\pipe\\" + name); }

// The process id keeps test runs going on at the same time from meeting on one pipe.
std::wstring unique_name(const wchar_t* what) {
  return L"Tarvel.Test." + std::to_wstring(GetCurrentProcessId()) + L"." + what;
}

// Opens the pipe once the server has made it.
std::optional<PipeStream> open_when_there(const std::filesystem::path& path) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    auto opened = open_pipe(path, "服务管道超时");
    if (opened) return std::move(*opened);
    // Absent and busy are worth another try while the server starts; any other failure will not
    // pass by waiting.
    if (opened.error() == PipeOpenFailure::other) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Prefixes the text with its byte count, lowest byte first: 300 bytes give 2C 01 00 00.
std::string frame_of(const std::string& text) {
  std::string frame;
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((text.size() >> (8 * i)) & 0xff));
  return frame + text;
}

bool write_all(PipeStream& stream, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = stream.write(bytes.data(), bytes.size());
    // A count of 0 means the peer has gone, and going on would loop forever.
    if (!n || *n == 0) return false;
    bytes.remove_prefix(*n);
  }
  return true;
}

// Joins partial reads until `size` bytes are there. An error or an early end gives none, and the
// part already read is discarded.
std::optional<std::string> read_exact(PipeStream& stream, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    auto n = stream.read(out.data() + got, size - got);
    if (!n || *n == 0) return std::nullopt;
    got += *n;
  }
  return out;
}

TEST(TunPipe, TheServicePipeNameIsTheSystemsPipe) {
  EXPECT_EQ(tun_pipe_path().wstring(), L"\\\\.\\pipe\\Tarvel.Tun.v1");
  EXPECT_EQ(open_pipe(pipe_path(unique_name(L"none")), "t").error(), PipeOpenFailure::absent);
}

TEST(TunPipe, AFrameRoundTripsBetweenTwoProcessesWithThePeersIdChecked) {
  std::wstring name = unique_name(L"echo");
  SeamPeer server(L"pipe " + name + L" " + std::to_wstring(GetCurrentProcessId()) + L" echo");
  ASSERT_TRUE(server.started());
  auto stream = open_when_there(pipe_path(name));
  ASSERT_TRUE(stream);

  // The server process, and not the system account.
  auto peer = stream->peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pid, server.pid());
  EXPECT_NE(peer->uid, 0u);
  // The handle holds what the open asked for: reading and writing data, nothing the
  // service's access list would refuse (the system adds waiting on the handle and reading
  // its attributes). Wine does not enforce access lists, so this is where asking too much shows.
  PUBLIC_OBJECT_BASIC_INFORMATION basic{};
  ASSERT_EQ(NtQueryObject(LongToHandle(stream->native()), ObjectBasicInformation, &basic, sizeof basic, nullptr), 0);
  EXPECT_EQ(basic.GrantedAccess & ~static_cast<ACCESS_MASK>(SYNCHRONIZE | FILE_READ_ATTRIBUTES),
            static_cast<ACCESS_MASK>(FILE_READ_DATA | FILE_WRITE_DATA))
      << std::hex << basic.GrantedAccess;
  // Its one instance is taken.
  EXPECT_EQ(open_pipe(pipe_path(name), "t").error(), PipeOpenFailure::busy);

  // Larger than the pipe's buffer both ways, so messages arrive in parts.
  std::string request = "{\"op\":\"hello\",\"pad\":\"" + std::string(100000, 'x') + "\"}";
  // The request is 100023 bytes long, so its header is B7 86 01 00.
  ASSERT_TRUE(write_all(*stream, frame_of(request)));
  auto head = read_exact(*stream, 4);
  ASSERT_TRUE(head);
  std::uint32_t length = 0;
  // Going through unsigned char matters: a signed byte such as B7 would extend its sign and set
  // all the higher bits.
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>((*head)[i])) << (8 * i);
  auto reply = read_exact(*stream, length);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "{\"client_pid\":" + std::to_string(GetCurrentProcessId()) + ",\"echo\":" + request + "}");

  // Closing our end comes before the wait, which expects the server to finish with exit code 0.
  stream->close();
  EXPECT_EQ(server.wait(10000), std::optional<DWORD>(0));
}

TEST(TunPipe, AServerThatChecksAnotherClientRefusesUs) {
  std::wstring name = unique_name(L"other");
  // Any id but our own will do here: the server is told to expect a client that we are not.
  SeamPeer server(L"pipe " + name + L" " + std::to_wstring(GetCurrentProcessId() + 4) + L" echo");
  ASSERT_TRUE(server.started());
  auto stream = open_when_there(pipe_path(name));
  ASSERT_TRUE(stream);
  // Waiting for the exit first means the read below meets a pipe that has already ended, which
  // must show as 0 bytes and not as an error.
  EXPECT_EQ(server.wait(10000), std::optional<DWORD>(3));
  char byte;
  auto ended = stream->read(&byte, 1);
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(*ended, 0u) << "the pipe ended";
}

TEST(TunPipe, AReadEndsAtTheDeadlineOfASilentServer) {
  std::wstring name = unique_name(L"silent");
  SeamPeer server(L"pipe " + name + L" " + std::to_wstring(GetCurrentProcessId()) + L" silent");
  ASSERT_TRUE(server.started());
  auto stream = open_when_there(pipe_path(name));
  ASSERT_TRUE(stream);
  stream->set_deadline(300ms);
  auto start = std::chrono::steady_clock::now();
  char byte;
  auto n = stream->read(&byte, 1);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), sys::IoErrorKind::TimedOut);
  EXPECT_EQ(n.error().text(), "服务管道超时");
  // The lower bound leaves 50 ms for coarse timers; the upper one still catches a read that kept
  // to the initial 30 s deadline.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  // The pipe stays usable after the cancelled read.
  stream->set_deadline(5s);
  EXPECT_TRUE(write_all(*stream, "x"));
  stream->close();
  EXPECT_EQ(server.wait(10000), std::optional<DWORD>(0));
}

}  // namespace
}  // namespace tarvel::platform
