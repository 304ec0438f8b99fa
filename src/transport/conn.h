#pragma once

// Packet connections and plain socket connections, as the session and the packet stack
// see them. This header is light on purpose: it names Asio's awaitable by forward
// declaration only, so that code which merely holds or builds connections and dialers
// (config, dial list) compiles without Asio. Code that awaits these operations includes
// <asio/awaitable.hpp> (or "transport/socket.h") itself.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace asio

namespace mirvak::transport {

// An Asio coroutine on the default I/O executor: the shape of every asynchronous
// operation of this package.
template <typename T>
using Task = asio::awaitable<T, asio::any_io_executor>;

// Errors that callers tell apart (compare with base::Is).
// The far side finished sending and no byte of a new packet had arrived.
inline const base::Error kEOF = base::Error::New("EOF");
// The stream ended inside a packet (after part of its length or of its body).
inline const base::Error kUnexpectedEOF = base::Error::New("unexpected EOF");
// The connection was closed by this side (Close) before or during the operation.
inline const base::Error kClosed = base::Error::New("use of closed network connection");
// The deadline passed (SetDeadline, or the deadline of a dial).
inline const base::Error kTimeout = base::Error::New("i/o timeout");
// The awaiting coroutine was cancelled (Asio cancellation, for instance the losing side
// of an awaitable-operators `||`).
inline const base::Error kCanceled = base::Error::New("operation canceled");

// Kind tells how a packet connection behaves.
enum class Kind : int {
  // Keeps order and never loses a packet.
  kStream = 0,
  // Packets may be lost, duplicated or reordered.
  kDatagram = 1,
};

// "datagram" for kDatagram, "stream" for every other value (also out-of-range ones).
std::string_view String(Kind kind);

// Largest packet that the stream framing can carry (its 2-byte length).
inline constexpr std::size_t kMaxFramedPacket = 65535;
// MaxPacketSize of the two kinds of connection.
inline constexpr std::size_t kMaxUDPPacket = 1350;
inline constexpr std::size_t kMaxStreamPacket = 16384 + 64;
// A read buffer of this size receives every datagram the peer may send uncut.
inline constexpr std::size_t kUDPReadSize = 2048;

// Outcome of a batch write: how many packets, from the front, were handed to the
// connection, and the error that stopped the batch (none when all were sent).
struct BatchResult {
  std::size_t sent = 0;
  base::Error err;
};

// Outcome of a byte write: the bytes handed to the socket and the error that stopped the
// write early (none when all were written).
struct WriteResult {
  std::size_t written = 0;
  base::Error err;
};

// Conn is one packet connection to the server: a connected UDP socket (datagram kind,
// one packet per datagram) or a byte stream (stream kind, each packet behind a 2-byte
// big-endian length).
//
// Lives on the engine loop: all operations are called from the loop thread of the
// executor the connection was made on. Asynchronous operations end when their
// coroutine is cancelled (error kCanceled), when the deadline passes (kTimeout) or when
// the connection is closed (kClosed). They never throw; errors are values.
// One coroutine at a time may read; several may write (stream writers are serialised,
// so a length and its packet are never interleaved with another packet).
class Conn {
 public:
  virtual ~Conn() = default;

  // Closes the underlying socket; a pending read or write ends with kClosed. Closing
  // twice returns kClosed.
  virtual base::Error Close() = 0;
  // kStream or kDatagram, fixed for the connection's life.
  virtual transport::Kind Kind() const = 0;
  // The largest packet, in bytes, that WritePacket accepts from the session.
  virtual std::size_t MaxPacketSize() const = 0;
  // Waits for one whole packet and copies it into buf; returns its length (0 for an
  // empty packet). Datagram kind: a datagram longer than buf, or than kUDPReadSize,
  // arrives cut to the smaller of the two (use kUDPReadSize). Stream kind: a packet longer than buf is consumed and fails
  // with "packet of %d bytes exceeds buffer of %d"; the connection stays usable. End of
  // the stream between packets gives kEOF, inside a packet kUnexpectedEOF. A read that
  // is cancelled or times out loses no bytes of the stream. No allocation per packet.
  virtual Task<base::Result<std::size_t>> ReadPacket(base::MutableByteView buf) = 0;
  // Packets that have arrived already and that the next ReadPackets will hand out without
  // waiting or a system call (0 when the connection keeps none).
  virtual std::size_t Buffered() const { return 0; }
  // The peer's address as text ("203.0.113.5:443", "[2001:db8::1]:443").
  virtual std::string RemoteAddr() const = 0;
  // Sets the read and write deadline; pending and later operations fail with kTimeout
  // once it has passed. The zero TimePoint clears it.
  virtual base::Error SetDeadline(base::TimePoint deadline) = 0;
  // Sends one whole packet. A stream packet of more than 65535 bytes fails with
  // "packet of %d bytes exceeds %d" and writes nothing.
  virtual Task<base::Error> WritePacket(base::ByteView packet) = 0;
  // Sends the packets in order with as few system calls as the kind allows (sendmmsg
  // for UDP on Linux, one gathered write for streams). Stops at the first failure.
  virtual Task<BatchResult> WritePackets(std::span<const base::ByteView> packets) = 0;
};

// NetConn is a plain socket connection: a TCP byte stream, a connected UDP socket, or
// (later) a TLS stream over TCP. It is what DialDirect returns and what NewTCPConn
// frames packets over. Same thread and error rules as Conn.
class NetConn {
 public:
  virtual ~NetConn() = default;

  // Reads what has arrived, at most buf.size() bytes, waiting for at least one (for
  // UDP: one datagram, cut to buf). Stream end gives kEOF.
  virtual Task<base::Result<std::size_t>> Read(base::MutableByteView buf) = 0;
  // Writes all the pieces in order as one gathered write (for UDP: one datagram). One
  // writer at a time.
  virtual Task<WriteResult> WriteV(std::span<const base::ByteView> pieces) = 0;
  // Ends the sending direction only (TCP shutdown); the far side reads the end of the
  // stream. Fails on a datagram connection.
  virtual base::Error CloseWrite() = 0;
  // Closes the socket; pending operations end with kClosed.
  virtual base::Error Close() = 0;
  // As Conn::SetDeadline.
  virtual base::Error SetDeadline(base::TimePoint deadline) = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
  // The descriptor when this is a plain TCP socket connection, else -1 (NewTCPConn and
  // LimitUnsent tune only plain TCP sockets).
  virtual int TCPDescriptor() const { return -1; }

  // Writes one buffer (WriteV of one piece).
  Task<WriteResult> Write(base::ByteView data);
};

}  // namespace mirvak::transport
