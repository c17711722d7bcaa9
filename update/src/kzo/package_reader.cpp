#include "kzo/package_reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "kzo/deferred_log.h"
#include "kzo/error.h"
#include "kzo/object_decoder.h"
#include "kzo/package_head.h"
#include "kzo/wire.h"
#include "vlkc_log.h"

namespace update::kzo {

namespace {

// Plain data kept in memory up to a bound, counted past it.
class MemoryPlainSink final : public PlainSink {
 public:
  explicit MemoryPlainSink(size_t max_size) : max_size_(max_size) {}

  void Write(const char* data, size_t size, std::error_code& ec) override {
    ec.clear();
    const size_t room = max_size_ - std::min(max_size_, kept_.size());
    try {
      kept_.append(data, std::min(room, size));
    } catch (const std::bad_alloc&) {
      ec = std::make_error_code(std::errc::not_enough_memory);
      return;
    }
    counted_ += size;
  }

  void Keep(Object& object, std::error_code& ec) override {
    ec.clear();
    object.SetKeptData(std::move(kept_), counted_);
  }

 private:
  const size_t max_size_;
  std::string kept_;
  uint64_t counted_ = 0;
};

// The largest head HeadLength is given: the package header and the first object's header.
constexpr uint64_t kFirstHead = PackageFormat::kHeaderSize + ObjectFormat::kHeaderSize;

}  // namespace

std::unique_ptr<PlainSink> MemorySink(size_t max_size) {
  return std::make_unique<MemoryPlainSink>(max_size);
}

// The reader's state: first the package header (and the head a gate asks for) gathered in
// head_; then the walk over the objects, fed the gathered bytes again and every byte after them.
class PackageReader::Walk {
 public:
  Walk(ObjectStore& store, PackageGate* head_gate, ObjectGate* object_gate, size_t max_data_size,
       size_t max_plain_size)
      : store_(store),
        head_gate_(head_gate),
        object_gate_(object_gate),
        max_data_size_(max_data_size),
        plain_left_(max_plain_size) {}

  void Feed(const char* data, size_t size, std::error_code& ec);
  void Finish(std::error_code& ec);
  void Abandon();

  const std::vector<std::shared_ptr<Object>>& Objects() const { return objects_; }
  uint64_t Taken() const { return taken_; }

 private:
  enum class Phase { kHeader, kFirstHead, kHead, kWalk, kDrain, kRefused };
  // What the walk is reading at cursor_.
  enum class Step { kObjectHeader, kGap, kData, kDone };

  // Moves on from the phase whose bytes have all been gathered; a gate's refusal into `ec`.
  void Advance(std::error_code& ec);
  void StartWalk();
  // Bytes at package offset `at` (contiguous with what came before) for the walk.
  void Consume(const char* data, size_t size, uint64_t at);
  // The object header is in: check it and set up its data.
  void BeginObject();
  void EndObject();
  void Fault(std::error_code ec);
  // The object failed its own checks: a line (or a count past the objects that get lines), and
  // nothing of it kept.
  void ObjectFailed(const std::error_code& ec);
  // The same for an object whose plain data is longer than its bound, refused by its header or
  // `cut` while it came: the line names it, the bound and the stored length announced (not the
  // plain bytes that came before the cut, which depend on how the bytes were fed).
  void ObjectTooLong(const Object& object, bool cut);
  void DropObject();
  // The walk's closing lines.
  void Summary();

  ObjectStore& store_;
  PackageGate* const head_gate_;
  ObjectGate* const object_gate_;
  const size_t max_data_size_;
  size_t plain_left_;

  Phase phase_ = Phase::kHeader;
  std::string head_;
  uint64_t want_ = PackageFormat::kHeaderSize;  // bytes head_ is to hold in this phase
  uint64_t head_length_ = 0;
  uint64_t end_ = PackageFormat::kHeaderSize;  // the announced end, once the header is in
  bool header_valid_ = false;
  uint64_t taken_ = 0;
  std::error_code refusal_;

  DeferredLog log_;
  std::error_code fault_;
  std::vector<std::shared_ptr<Object>> objects_;

  // The walk.
  Step step_ = Step::kDone;
  uint64_t cursor_ = 0;  // package offset of the next byte the walk wants
  uint32_t count_ = 0;
  uint32_t index_ = 0;
  uint32_t dropped_ = 0;
  uint32_t unlogged_ = 0;
  uint32_t unlogged_failed_ = 0;
  uint64_t start_ = 0;  // the current object's header
  char header_[ObjectFormat::kHeaderSize] = {};
  size_t header_fill_ = 0;
  uint64_t data_start_ = 0;
  uint64_t data_end_ = 0;
  // The current object, when it is unpacked (not skipped).
  std::shared_ptr<Object> object_;
  bool logged_ = false;
  uint64_t bound_ = 0;          // the most plain data it may come to
  bool bound_signed_ = false;   // the gate set that bound: the object's signed length
  uint32_t data_checksum_ = 0;
  std::unique_ptr<PlainSink> sink_;
  std::optional<ObjectDecoder> decoder_;
};

void PackageReader::Walk::Feed(const char* data, size_t size, std::error_code& ec) {
  ec.clear();
  if (phase_ == Phase::kRefused) {
    ec = refusal_;
    return;
  }
  while (size > 0) {
    if (phase_ == Phase::kHeader || phase_ == Phase::kFirstHead || phase_ == Phase::kHead) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size, want_ - head_.size()));
      head_.append(data, n);
      taken_ += n;
      data += n;
      size -= n;
      if (head_.size() < want_) continue;
      Advance(ec);
      if (ec) return;
      continue;
    }
    // Bytes past the announced end are not part of the package.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, end_ - taken_));
    if (n == 0) return;
    if (phase_ == Phase::kWalk) Consume(data, n, taken_);
    taken_ += n;
    return;
  }
}

void PackageReader::Walk::Advance(std::error_code& ec) {
  switch (phase_) {
    case Phase::kHeader:
      end_ = PackageFormat::kHeaderSize +
             uint64_t{wire::Load32(head_.data() + offsetof(package_hdr, total_length))};
      header_valid_ =
          PackageFormat::HasValidHeader(reinterpret_cast<const package_hdr*>(head_.data()));
      // A header that does not check fails the package once its announced length is in; a gate
      // has nothing to judge in it.
      if (!header_valid_) {
        phase_ = Phase::kDrain;
        return;
      }
      if (head_gate_ != nullptr) {
        phase_ = Phase::kFirstHead;
        want_ = std::min(end_, kFirstHead);
        if (head_.size() < want_) return;
        return Advance(ec);
      }
      return StartWalk();
    case Phase::kFirstHead: {
      std::error_code judged;
      head_length_ = head_gate_->HeadLength(PackageHead(head_.data(), head_.size()), judged);
      if (!judged && head_length_ > end_) judged = std::make_error_code(std::errc::bad_message);
      if (judged) {
        phase_ = Phase::kRefused;
        refusal_ = ec = judged;
        return;
      }
      phase_ = Phase::kHead;
      want_ = std::max<uint64_t>(head_length_, head_.size());
      if (head_.size() < want_) return;
      return Advance(ec);
    }
    case Phase::kHead: {
      std::error_code judged;
      head_gate_->JudgeHead(PackageHead(head_.data(), static_cast<size_t>(head_length_)),
                            judged);
      if (judged) {
        phase_ = Phase::kRefused;
        refusal_ = ec = judged;
        return;
      }
      return StartWalk();
    }
    default:
      return;
  }
}

void PackageReader::Walk::StartWalk() {
  phase_ = Phase::kWalk;
  count_ = wire::Load32(head_.data() + offsetof(package_hdr, object_count));
  cursor_ = wire::Load32(head_.data() + offsetof(package_hdr, header_length));
  step_ = Step::kObjectHeader;
  header_fill_ = 0;
  // The walk goes over the head's bytes again: the first object may start inside them.
  std::string head;
  head.swap(head_);
  Consume(head.data(), head.size(), 0);
}

void PackageReader::Walk::Consume(const char* data, size_t size, uint64_t at) {
  const uint64_t end = at + size;
  for (;;) {
    switch (step_) {
      case Step::kDone:
        return;
      case Step::kObjectHeader: {
        if (header_fill_ == 0) {
          if (index_ == count_) {
            step_ = Step::kDone;
            Summary();
            return;
          }
          // Every offset and length here is a 64-bit sum of 32-bit wire values, checked against
          // the announced end before anything is read through it.
          start_ = cursor_;
          if (start_ + ObjectFormat::kHeaderSize > end_) {
            Fault(error::Code::truncated_object);
            return;
          }
        }
        if (cursor_ < at || cursor_ >= end) return;
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>(ObjectFormat::kHeaderSize - header_fill_, end - cursor_));
        std::memcpy(header_ + header_fill_, data + (cursor_ - at), n);
        header_fill_ += n;
        cursor_ += n;
        if (header_fill_ < ObjectFormat::kHeaderSize) return;
        header_fill_ = 0;
        BeginObject();
        break;
      }
      case Step::kGap: {
        if (cursor_ >= data_start_) {
          step_ = Step::kData;
          break;
        }
        if (end <= cursor_) return;
        cursor_ = std::min(data_start_, end);
        break;
      }
      case Step::kData: {
        if (cursor_ < data_end_) {
          if (end <= cursor_) return;
          const uint64_t to = std::min(data_end_, end);
          if (decoder_) decoder_->Feed(data + (cursor_ - at), static_cast<size_t>(to - cursor_));
          cursor_ = to;
          if (cursor_ < data_end_) return;
        }
        EndObject();
        break;
      }
    }
  }
}

void PackageReader::Walk::BeginObject() {
  const uint64_t data_offset = wire::Load32(header_ + offsetof(object_hdr, data_offset));
  const uint64_t data_length = wire::Load32(header_ + offsetof(object_hdr, data_length));
  // Data that starts inside its own header would let the walk stand still (or step back) and
  // read the same bytes as object after object: refused, with a cause of its own.
  if (data_offset < ObjectFormat::kHeaderSize) {
    Fault(error::Code::data_in_header);
    return;
  }
  if (start_ + data_offset + data_length > end_) {
    Fault(error::Code::truncated_object);
    return;
  }
  data_start_ = start_ + data_offset;
  data_end_ = data_start_ + data_length;
  step_ = Step::kGap;
  const uint32_t i = index_++;
  object_.reset();
  sink_.reset();
  decoder_.reset();
  // Objects past the bound are still walked, so that a package cut short fails as before.
  if (i >= PackageFormat::kMaxObjects) {
    ++dropped_;
    return;
  }
  logged_ = i < PackageFormat::kMaxObjectsLogged;
  auto object = std::make_shared<Object>();
  size_t object_max = std::min(max_data_size_, plain_left_);
  const size_t unsigned_max = object_max;
  const auto* h = reinterpret_cast<const object_hdr*>(header_);
  const bool header_checks = object->ReadHeader(h);
  // A header that does not check is left to the unpack, which fails it.
  if (object_gate_ != nullptr && header_checks) {
    bool digest = false;
    if (!object_gate_->Admit(*object, logged_, object_max, digest, log_)) return;
    if (digest) object->ComputeDigest();
  }
  if (!logged_) ++unlogged_;
  if (!header_checks) {
    ObjectFailed(error::Code::bad_object_header);
    return;
  }
  if (logged_) {
    KZO_LOG_LATER(log_, VLKC_LOG_INFO, "Processing object %s: %s", object->ID().c_str(),
             object->Description().c_str());
  }
  bound_ = object_max;
  bound_signed_ = object_max < unsigned_max;
  object->SetDataBound(object_max);
  const int flags = object->Flags();
  // Refused before the store makes a place for it: not one of its bytes is written.
  if (data_length > 0 && ObjectDecoder::LeastPlainSize(flags, data_length) > object_max) {
    ObjectTooLong(*object, false);
    return;
  }
  std::error_code ec;
  sink_ = store_.Open(*object, ec);
  if (ec) {
    sink_.reset();
    Fault(ec);
    return;
  }
  object_ = std::move(object);
  data_checksum_ = wire::Load32(header_ + offsetof(object_hdr, data_checksum));
  if (data_length > 0) {
    decoder_.emplace(flags, data_length, object_max, object_->WantsDigest(), sink_.get());
  }
}

void PackageReader::Walk::EndObject() {
  step_ = Step::kObjectHeader;
  cursor_ = data_end_;
  if (!object_) return;
  std::shared_ptr<Object> object = std::move(object_);
  std::unique_ptr<PlainSink> sink = std::move(sink_);
  uint64_t size = 0;
  if (decoder_) {
    decoder_->Finish();
    const std::error_code store_error = decoder_->StoreError();
    const std::error_code object_error = decoder_->Error();
    size = decoder_->PlainSize();
    object->KeepDigest(decoder_->Digest());
    const bool matches = decoder_->Checksum() == data_checksum_;
    decoder_.reset();
    if (store_error) {
      Fault(store_error);
      return;
    }
    if (object_error == error::Code::data_too_long) {
      ObjectTooLong(*object, true);
      return;
    }
    if (object_error) {
      ObjectFailed(object_error);
      return;
    }
    if (!matches) {
      ObjectFailed(error::Code::data_checksum);
      return;
    }
  } else if (!object->KeepDigestOfNoData()) {
    // No data, so nothing to check it against.
    ObjectFailed(std::make_error_code(std::errc::not_enough_memory));
    return;
  }
  std::error_code ec;
  if (sink) {
    sink->Keep(*object, ec);
    if (ec) {
      Fault(ec);
      return;
    }
  } else {
    object->SetDataFile(std::string(), size);
  }
  plain_left_ -= static_cast<size_t>(std::min<uint64_t>(plain_left_, object->DataSize()));
  objects_.push_back(std::move(object));
}

void PackageReader::Walk::ObjectFailed(const std::error_code& ec) {
  if (logged_) {
    KZO_LOG_LATER(log_, VLKC_LOG_ERROR, "Failed to unpack object: %s", ec.message().c_str());
  }
  DropObject();
}

void PackageReader::Walk::ObjectTooLong(const Object& object, bool cut) {
  if (logged_) {
    const char* bound = bound_signed_ ? "signed length" : "bound";
    const auto stored = static_cast<unsigned long long>(data_end_ - data_start_);
    if (cut) {
      KZO_LOG_LATER(log_, VLKC_LOG_ERROR,
                    "Refused object %s version %s: cut at its %s of %llu bytes (%llu stored "
                    "bytes announced)",
                    object.ID().c_str(), object.Version().c_str(), bound,
                    static_cast<unsigned long long>(bound_), stored);
    } else {
      KZO_LOG_LATER(log_, VLKC_LOG_ERROR,
                    "Refused object %s version %s: %llu stored bytes announced, longer than its "
                    "%s of %llu bytes",
                    object.ID().c_str(), object.Version().c_str(), stored, bound,
                    static_cast<unsigned long long>(bound_));
    }
  }
  DropObject();
}

void PackageReader::Walk::DropObject() {
  decoder_.reset();
  object_.reset();
  sink_.reset();
  if (!logged_) ++unlogged_failed_;
}

void PackageReader::Walk::Fault(std::error_code ec) {
  fault_ = ec;
  step_ = Step::kDone;
  decoder_.reset();
  object_.reset();
  sink_.reset();
  Summary();
}

void PackageReader::Walk::Summary() {
  if (unlogged_ > 0) {
    KZO_LOG_LATER(log_, VLKC_LOG_WARNING,
             "Unpacked objects past the first %u of the package without a line each: %u (%u "
             "failed)",
             static_cast<unsigned>(PackageFormat::kMaxObjectsLogged),
             static_cast<unsigned>(unlogged_), static_cast<unsigned>(unlogged_failed_));
  }
  if (dropped_ > 0) {
    KZO_LOG_LATER(log_, VLKC_LOG_WARNING, "Dropped objects past the first %u of the package: %u",
             static_cast<unsigned>(PackageFormat::kMaxObjects), static_cast<unsigned>(dropped_));
  }
}

void PackageReader::Walk::Finish(std::error_code& ec) {
  ec.clear();
  if (phase_ == Phase::kRefused) {
    ec = refusal_;
  } else if (taken_ < PackageFormat::kHeaderSize || taken_ < end_) {
    // Cut short: what the walk saw of it counts for nothing.
    ec = error::Code::truncated_package;
  } else if (!header_valid_) {
    ec = error::Code::bad_package_header;
  }
  if (ec) {
    Abandon();
    return;
  }
  ec = fault_;
  log_.Flush();
}

void PackageReader::Walk::Abandon() {
  log_.Discard();
  objects_.clear();
  decoder_.reset();
  object_.reset();
  sink_.reset();
  step_ = Step::kDone;
}

PackageReader::PackageReader(ObjectStore& store, PackageGate* head_gate, ObjectGate* object_gate,
                             size_t max_data_size, size_t max_plain_size)
    : walk_(std::make_unique<Walk>(store, head_gate, object_gate, max_data_size,
                                   max_plain_size)) {}

PackageReader::~PackageReader() = default;

void PackageReader::Feed(const char* data, size_t size, std::error_code& ec) {
  walk_->Feed(data, size, ec);
}

void PackageReader::Finish(std::error_code& ec) { walk_->Finish(ec); }

void PackageReader::Abandon() { walk_->Abandon(); }

const std::vector<std::shared_ptr<Object>>& PackageReader::Objects() const {
  return walk_->Objects();
}

uint64_t PackageReader::BytesTaken() const { return walk_->Taken(); }

}  // namespace update::kzo
