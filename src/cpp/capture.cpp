#include "capture.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace korvi::process {

namespace {

// Most output is small: start at 64 KiB, then double, so that a child writing
// gigabytes costs a few dozen reallocations (a read takes what fits; the
// captured pipes hold up to 1 MiB, so a fast writer is drained in several
// reads). Large blocks are mapped memory, which the C library grows without
// copying.
constexpr size_t kFirstCapacity = 64 * 1024;
// Below this much room the storage grows before the next read.
constexpr size_t kMinRoom = 16 * 1024;

class HeapStorage final : public Storage {
 public:
  ~HeapStorage() override { std::free(data_); }
  char* reserve(size_t, size_t capacity) override {
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    return data_;
  }
  void release() override {
    std::free(data_);
    data_ = nullptr;
  }

 private:
  char* data_ = nullptr;
};

}  // namespace

Output::Output() : storage_(std::make_unique<HeapStorage>()) {}

Output::Output(Output&& other) noexcept
    : storage_(std::move(other.storage_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      ascii_(std::exchange(other.ascii_, true)),
      carriage_return_(std::exchange(other.carriage_return_, false)) {}

Output& Output::operator=(Output&& other) noexcept {
  if (this != &other) {
    storage_ = std::move(other.storage_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    ascii_ = std::exchange(other.ascii_, true);
    carriage_return_ = std::exchange(other.carriage_return_, false);
  }
  return *this;
}

Output::~Output() = default;

void Output::use(std::unique_ptr<Storage> storage) {
  clear();
  storage_ = std::move(storage);
}

ssize_t Output::read_from(int fd) {
  if (!storage_) storage_ = std::make_unique<HeapStorage>();
  if (capacity_ - size_ < kMinRoom) {
    size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
    data_ = storage_->reserve(size_, capacity);
    capacity_ = capacity;
  }
  ssize_t got = ::read(fd, data_ + size_, capacity_ - size_);
  if (got > 0) {
    note(data_ + size_, static_cast<size_t>(got));
    size_ += static_cast<size_t>(got);
  }
  return got;
}

void Output::note(const char* bytes, size_t count) {
  if (!carriage_return_ && std::memchr(bytes, '\r', count) != nullptr) carriage_return_ = true;
  if (!ascii_) return;
  // Eight bytes at a time; the compiler widens this further.
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    high |= word;
  }
  for (; i < count; ++i) high |= static_cast<unsigned char>(bytes[i]);
  ascii_ = (high & 0x8080808080808080ULL) == 0;
}

void Output::truncate(size_t size) {
  if (size < size_) size_ = size;
}

void Output::clear() {
  if (storage_) storage_->release();
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  ascii_ = true;
  carriage_return_ = false;
}

}  // namespace korvi::process
