#pragma once
// HTTP/3 header blocks through nghttp3's QPACK API with a dynamic table of capacity 0: we never
// insert into a table and accept no references into the peer's, so no header block can block.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct nghttp3_qpack_encoder;
struct nghttp3_qpack_decoder;
struct nghttp3_qpack_stream_context;

namespace mce::webtransport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class QpackEncoder {
 public:
  QpackEncoder();
  ~QpackEncoder();
  QpackEncoder(const QpackEncoder&) = delete;
  QpackEncoder& operator=(const QpackEncoder&) = delete;

  // The encoded field section (prefix and field lines), ready to be the payload of a HEADERS
  // frame; nullopt if the encoder failed.
  std::optional<std::vector<std::uint8_t>> encode(std::int64_t stream_id,
                                                  const HeaderList& headers);

 private:
  nghttp3_qpack_encoder* enc_ = nullptr;
};

class QpackDecoder {
 public:
  // max_field_section bounds the decoded size of one header block.
  explicit QpackDecoder(std::size_t max_field_section = 65536);
  ~QpackDecoder();
  QpackDecoder(const QpackDecoder&) = delete;
  QpackDecoder& operator=(const QpackDecoder&) = delete;

  // Decodes one complete HEADERS payload. nullopt = QPACK_DECOMPRESSION_FAILED (which includes a
  // block that refers to a dynamic table and a block larger than the bound).
  std::optional<HeaderList> decode(std::int64_t stream_id, std::span<const std::uint8_t> block);

  // Bytes of the peer's encoder stream. False when they are not acceptable (any insert into a
  // table of capacity 0 is not).
  bool read_encoder_stream(std::span<const std::uint8_t> data);

 private:
  nghttp3_qpack_decoder* dec_ = nullptr;
  std::size_t max_field_section_;
};

}  // namespace mce::webtransport
