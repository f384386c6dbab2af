// A program that raises one event through analytics made as start-up makes it, and returns from main at once, so
// that a test can see whether the process waited for the sending thread. Arguments: log folder, GA4 address,
// geolocation address.

#include "analytics/analytics.h"
#include "base/config.h"
#include "base/settings.h"
#include "store/database.h"
#include "support/test_support.h"

#include <iostream>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: analytics_exit_probe LOG_FOLDER GA4_URL GEO_URL" << std::endl;
        return 2;
    }
    ozmi::test::log_into(argv[1]);
    ozmi::Settings settings;
    settings.ga4_measurement_id = "G-EX1T9R0BE5";
    settings.ga4_api_secret = "probe-secret-000000000";
    settings.ga4_url = argv[2];
    settings.geo_url = argv[3];
    ozmi::config().set_settings(settings);

    ozmi::Database database("ozmi.db");
    ozmi::Analytics analytics(ozmi::AnalyticsParts::from_settings(settings, database));
    // A program without a screen says so, or its event would first wait for a size.
    analytics.screen_size().publish(std::nullopt);
    analytics.track_event("exit_probe");
    std::cout << "probe returning from main" << std::endl;
    return 0;
}
