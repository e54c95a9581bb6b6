// A file descriptor that closes itself.
#pragma once

#include <memory>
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

// A descriptor shared by whoever holds a copy, and closed when the last copy
// goes: a directory's levels in the sweep and the threads that work ahead
// of it share its descriptor so, and none of them can close it, and let the
// number be taken by another file, while another still uses it.
class SharedDescriptor
{
  public:
    SharedDescriptor() = default;
    // Given a descriptor (or none): shares it from here on.
    explicit SharedDescriptor(Descriptor fd)
        : held_(fd.valid() ? std::make_shared<Descriptor>(std::move(fd)) : nullptr)
    {
    }
    int get() const
    {
        return held_ ? held_->get() : -1;
    }
    bool valid() const
    {
        return get() >= 0;
    }
    // Lets this copy go.
    void reset()
    {
        held_.reset();
    }

  private:
    std::shared_ptr<Descriptor> held_;
};
