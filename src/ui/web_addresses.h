#pragma once

#include <array>
#include <utility>

// The footers' links, set by the build (the OZMI_*_URL cache settings), so that both windows always lead to the
// same pages.
#ifndef OZMI_FACEBOOK_URL
#define OZMI_FACEBOOK_URL "https://www.facebook.com/ozmi.app"
#endif
#ifndef OZMI_INSTAGRAM_URL
#define OZMI_INSTAGRAM_URL "https://www.instagram.com/ozmi.app"
#endif
#ifndef OZMI_LINKEDIN_URL
#define OZMI_LINKEDIN_URL "https://www.linkedin.com/company/ozmi-app"
#endif
#ifndef OZMI_MAKER_URL
#define OZMI_MAKER_URL "https://www.orvande.com"
#endif

namespace ozmi {

// The social pages in footer order: the icon's key in the icon set, and the page.
inline constexpr std::array<std::pair<const char*, const char*>, 3> SOCIAL_LINKS = {{
    {"facebook", OZMI_FACEBOOK_URL},
    {"instagram", OZMI_INSTAGRAM_URL},
    {"linkedin", OZMI_LINKEDIN_URL},
}};

inline constexpr const char* MAKER_URL = OZMI_MAKER_URL;

} // namespace ozmi
