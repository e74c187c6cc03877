#pragma once
// Which work loop a piece of news wakes, decided here and nowhere else: the places where news
// arrives say what happened (`wake_for`), not which loops to run. A woken loop runs its next pass
// at once instead of at the end of its period, so work waits at most one period, never a whole
// one when it arrives.
#include <memory>

namespace marrowfen::api {

class TickWake;  // node/tick_wake.hpp

// What happened that may give a loop something to do now.
enum class WorkNews {
    JobsAdded,         // own jobs stored: a submission, or the jobs a push or a run's end started
    ForeignJobTaken,   // a job another node submitted, taken to run here
    SecondRunWanted,   // a result that asks a second worker to run the job again
    ResultBooked,      // a worker's result booked: that worker is free, dependants may be released
    RunEnded,          // a run on this node ended (one claim per pass; its dependants may be released)
    OffersAllTaken,    // every job a submitter pass offered was taken: more may be waiting
    FetchWanted,       // a blob, collection or model asked for
    SourceFound,       // a source came up for something wanted
};

// The loops a piece of news wakes.
struct Loops {
    bool worker = false;     // the worker loop (prune and dispatch tick)
    bool submitter = false;  // the submitter loop (submit tick)
    bool fetch = false;      // the fetch tick
    bool operator==(const Loops&) const = default;
};
Loops loops_for(WorkNews news);

// The wakes of the loops, set once when they start; before that a wake does nothing. Never
// waits, so it may be used under the state's lock.
struct LoopWake {
    std::shared_ptr<TickWake> worker, submitter, fetch;
    void wake_for(WorkNews news) const;
};

}  // namespace marrowfen::api
