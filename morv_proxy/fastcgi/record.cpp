/*
 * Writes FastCGI records into a byte buffer and reads them back from a connection. On the way out,
 * push puts an eight-byte header in front of the content it is given. On the way in, Reader::next
 * fills a header through read_full, checks it, then fills content and padding the same way.
 * Failures come back as values: a FillResult from read_full, which next turns into a RecordError.
 */
#include "morv_proxy/fastcgi/record.hpp"

#include <fmt/format.h>

#include <array>
#include <cassert>

#include "morv_proxy/fastcgi/conn.hpp"

namespace morv_proxy::fastcgi::record {

namespace {

void push_header(std::vector<std::uint8_t>& out, std::uint8_t type, std::size_t len) {
  // The header has two bytes for the length; a larger one would lose its high bits and no longer
  // match the content behind it.
  assert(len <= 0xffff);
  out.push_back(kVersion);
  out.push_back(type);
  out.push_back(static_cast<std::uint8_t>(kRequestId >> 8));
  out.push_back(static_cast<std::uint8_t>(kRequestId & 0xff));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len & 0xff));
  out.push_back(0);  // padding length
  out.push_back(0);  // reserved
}

}  // namespace

void push(std::vector<std::uint8_t>& out, std::uint8_t type,
          std::span<const std::uint8_t> content) {
  push_header(out, type, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

void push_begin_request(std::vector<std::uint8_t>& out) {
  // Role RESPONDER (1), flags 0: the application closes the connection afterwards.
  static constexpr std::array<std::uint8_t, 8> kBody = {0, 1, 0, 0, 0, 0, 0, 0};
  push(out, kBeginRequest, kBody);
}

std::string RecordError::text() const {
  switch (form) {
    case Form::Closed:
      return "upstream closed the FastCGI connection";
    case Form::Truncated:
      return "upstream prematurely closed connection";
    case Form::Version:
      return fmt::format("upstream sent unsupported FastCGI protocol version: {}", value);
    case Form::RequestId:
      return fmt::format("upstream sent unexpected FastCGI request id: {}", value);
    case Form::Io:
      return io_text;
  }
  // Reached only if form holds a value outside the enumeration.
  return io_text;
}

boost::asio::awaitable<FillResult> read_full(Conn& conn, std::span<std::uint8_t> buf) {
  // One read may bring fewer bytes than asked for, so got marks where the next one continues. An
  // empty buffer counts as filled without a read.
  std::size_t got = 0;
  while (got < buf.size()) {
    boost::system::error_code ec;
    std::size_t n = co_await conn.read_some(buf.subspan(got), ec);
    if (ec) co_return FillResult{Fill::Error, ec.message()};
    // An end before the first byte is kept apart from one in the middle, because next reports them
    // as Closed and Truncated.
    if (n == 0) co_return FillResult{got == 0 ? Fill::EndedAtStart : Fill::EndedInside, {}};
    got += n;
  }
  co_return FillResult{};
}

boost::asio::awaitable<std::variant<Record, RecordError>> Reader::next() {
  using Form = RecordError::Form;
  std::array<std::uint8_t, kHeaderLen> head{};
  FillResult r = co_await read_full(*conn_, head);
  switch (r.outcome) {
    case Fill::Filled:
      break;
    case Fill::EndedAtStart:
      co_return RecordError{Form::Closed, 0, {}};
    case Fill::EndedInside:
      co_return RecordError{Form::Truncated, 0, {}};
    case Fill::Error:
      co_return RecordError{Form::Io, 0, std::move(r.error)};
  }
  if (head[0] != kVersion) co_return RecordError{Form::Version, head[0], {}};
  auto id = static_cast<std::uint16_t>((head[2] << 8) | head[3]);
  // Version and id are checked before the length is used. After either error the record's content
  // is still unread, so the next call would not start at a header.
  if (id != expected_id_) co_return RecordError{Form::RequestId, id, {}};
  Record rec;
  rec.type = head[1];
  rec.request_id = id;
  auto len = static_cast<std::size_t>((head[4] << 8) | head[5]);
  std::size_t padding = head[6];
  // Content and padding are read together; the padding is cut off afterwards.
  if (len + padding > 0) {
    // For the header 1 6 0 1 0 2 5 0 this reads 2 + 5 = 7 bytes and keeps the first 2. Leaving the
    // padding unread would make it the start of the next header.
    rec.content.resize(len + padding);
    r = co_await read_full(*conn_, rec.content);
    if (r.outcome == Fill::Error) co_return RecordError{Form::Io, 0, std::move(r.error)};
    // The header has already arrived, so an end here is a truncated record even when no content
    // byte came.
    if (r.outcome != Fill::Filled) co_return RecordError{Form::Truncated, 0, {}};
    rec.content.resize(len);
  }
  co_return rec;
}

}  // namespace morv_proxy::fastcgi::record
