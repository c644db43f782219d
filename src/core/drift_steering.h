// Keeps the microphone's track on the recording's reference clock by steering its rate
// converter, never by cutting or padding: a microphone and an output on two devices run at
// slightly different real rates (tens to hundreds of parts per million, a few tenths of a
// second an hour), and the converter makes that many frames more or fewer, spread so thinly
// that nobody hears it.
//
// A proportional-integral controller: the integral learns the devices' steady difference in
// rate, the proportional part takes out what is left of the offset within seconds. Its
// input is how far the track runs ahead of the reference (see CAFWriter), its output the
// fraction of frames to add (positive) or leave out (negative).
#pragma once

namespace quillo {

class DriftSteering {
public:
    // The largest correction: well beyond any real clock (0.5 %, against a few hundred
    // parts per million), still far below a change of pitch anyone hears.
    static constexpr double kLargestCorrection = 0.005;

    // With the track `aheadSeconds` ahead of the reference, after `elapsedSeconds` more of
    // the track: the correction to apply from now on.
    double update(double aheadSeconds, double elapsedSeconds) noexcept;
    double correction() const noexcept { return correction_; }

private:
    double integral_ = 0;  // seconds ahead, integrated over seconds
    double correction_ = 0;
};

}  // namespace quillo
