// A file descriptor that closes itself.
#pragma once

#include <unistd.h>
#include <utility>

class Descriptor
{
  public:
    Descriptor() = default;
    // Given a descriptor (or -1): owns it from here on.
    explicit Descriptor(int fd) : fd_(fd)
    {
    }
    ~Descriptor()
    {
        reset();
    }
    Descriptor(Descriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1))
    {
    }
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    // The descriptor, or -1 when none is held.
    int get() const
    {
        return fd_;
    }
    bool valid() const
    {
        return fd_ >= 0;
    }
    // Closes what is held and owns fd instead.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};
