#pragma once

/*
 * What the notification devices ask of the rest of the unit that the board code does not
 * know: whether the card holds the system directory (the start-up tune tells the user). The
 * vehicle installs one implementation; until it does, every answer is "no".
 */
class ZV_Notify_Hooks {
public:
    virtual ~ZV_Notify_Hooks() {}

    // The directory "/ZVK" can be examined on the file system.
    virtual bool system_directory_exists() const { return false; }
};
