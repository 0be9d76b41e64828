// A child's captured output: read from its pipe straight into storage that
// the caller may choose, so that output which ends up as text is written into
// memory once. Knows nothing of Python.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace korvi::process {

// Where one stream's bytes lie. The default is plain memory; the host supplies
// storage inside the text object that is to hold the bytes in the end.
class Storage {
 public:
  virtual ~Storage() = default;
  // Room for `capacity` bytes, the first `size` kept; returns their start,
  // which may have moved. Throws std::bad_alloc when there is no memory.
  virtual char* reserve(size_t size, size_t capacity) = 0;
  // Give the memory back; the storage is then empty.
  virtual void release() = 0;
};

class Output {
 public:
  Output();
  Output(Output&& other) noexcept;
  Output& operator=(Output&& other) noexcept;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  // Collect into `storage` from now on; only while nothing has been read.
  void use(std::unique_ptr<Storage> storage);
  Storage* storage() const { return storage_.get(); }

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  // Noted as the bytes arrive, while they are still in the cache, so that
  // making text of them needs no further pass: whether every byte is below
  // 0x80, and whether a carriage return occurs.
  bool ascii() const { return ascii_; }
  bool has_carriage_return() const { return carriage_return_; }

  // One read(2) from `fd` into the storage, growing it first when it is
  // nearly full; returns what read returned.
  ssize_t read_from(int fd);
  // Keep only the first `size` bytes (after the caller rewrote them in place).
  void truncate(size_t size);
  // Drop the bytes and give their memory back.
  void clear();

 private:
  void note(const char* bytes, size_t count);

  std::unique_ptr<Storage> storage_;
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool ascii_ = true;
  bool carriage_return_ = false;
};

}  // namespace korvi::process
