/* The C library's time-zone code allocates while it holds its own lock: tzset copies the
 * zone's name, and localtime calls tzset. Under the preload with the log on, each of those
 * allocations writes a log line with a time stamp; this program finishes only if that time
 * stamp never waits for the same lock. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 2000;
    static const char* const zones[] = {"Europe/Berlin", "America/New_York", "UTC"};
    time_t now = time(NULL);
    long hours = 0;
    struct tm calendar;
    for (int i = 0; i < rounds; ++i) {
        now += 3600;
        localtime_r(&now, &calendar);
        hours += calendar.tm_hour;
        hours += localtime(&now)->tm_hour;
        tzset();
    }
    /* A new zone each time: tzset copies every new name. */
    for (int i = 0; i < rounds; ++i) {
        setenv("TZ", zones[i % 3], 1);
        localtime_r(&now, &calendar);
        hours += calendar.tm_hour;
    }
    unsetenv("TZ");
    printf("%d rounds, %ld hours\n", rounds, hours);
    return 0;
}
