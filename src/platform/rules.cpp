#include "platform/rules.h"

#include "platform/listing.h"
#include "platform/names.h"

static DeviceRule run_device_rule;

bool every_name(const std::string &pattern)
{
    return pattern == "*.*" || (!pattern.empty() && pattern.find_first_not_of('*') == std::string::npos);
}

bool search_admits(USHORT attr, USHORT mask, const std::string &pattern, bool every, const char *name,
                   std::size_t length)
{
    // The kind and the hidden bit were taken when the listing was read, so
    // passing over an entry costs no more than this test.
    if ((attr & LISTED_ATTRS & ~mask) != 0)
        return false;
    return every || pattern_matches(pattern.data(), pattern.size(), name, length);
}

std::size_t entries_besides_dots(const KeptListing &listing)
{
    return listing.live() - listing.dots();
}

const DeviceRule &device_rule()
{
    return run_device_rule;
}

void set_one_file_system(bool on)
{
    run_device_rule.one_file_system = on;
}

void note_start_device(dev_t device)
{
    run_device_rule.start = device;
    run_device_rule.known = true;
}
