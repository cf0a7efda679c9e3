#pragma once

class Compass;

// Sets the compass offsets once, in flight, from the yaw of the Gaussian-sum yaw estimator.
class CompassLearn {
public:
    explicit CompassLearn(Compass &compass);
    CompassLearn(const CompassLearn &) = delete;
    CompassLearn &operator=(const CompassLearn &) = delete;

    void update();

private:
    Compass &_compass;
};
