// While an object of this class lives, the calling thread has no
// CAP_DAC_OVERRIDE or CAP_DAC_READ_SEARCH in its effective set, so file
// permissions bind it even when the tests run as root (as they do on the
// build machines). The capabilities stay permitted and come back when the
// object goes. Used by tests that make a file unreadable with chmod to
// provoke a permission error. Header-only; Linux only.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

class FilePermissionsEnforced {
public:
    FilePermissionsEnforced()
    {
        if (!get(saved_))
            throw std::runtime_error("capget failed");
        Caps reduced;
        for (int i = 0; i < 2; ++i)
            reduced.data[i] = saved_.data[i];
        reduced.data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        if (!set(reduced))
            throw std::runtime_error("capset failed");
    }
    ~FilePermissionsEnforced() { set(saved_); }
    FilePermissionsEnforced(const FilePermissionsEnforced&) = delete;
    FilePermissionsEnforced& operator=(const FilePermissionsEnforced&) = delete;

private:
    struct Caps {
        __user_cap_data_struct data[2] = {};
    };
    static bool get(Caps& caps)
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        return syscall(SYS_capget, &header, caps.data) == 0;
    }
    static bool set(const Caps& caps)
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        return syscall(SYS_capset, &header, caps.data) == 0;
    }
    Caps saved_;
};

} // namespace testsupport
