// Access to the loaded profile list from the translating task.
#pragma once
#include "profile/profile.h"

namespace jyb {

// Holds the published list for a scope. The list is replaced by another task
// (after a profile download): the replacement unpublishes the old head and
// frees it only once no hold remains, so nodes reached through a hold stay
// valid until the hold ends.
class ProfileHold {
public:
    ProfileHold();
    ~ProfileHold();
    ProfileHold(const ProfileHold &) = delete;
    ProfileHold &operator=(const ProfileHold &) = delete;

    T_ProfileParse *head() const { return head_; }

private:
    T_ProfileParse *head_;
};

}  // namespace jyb
