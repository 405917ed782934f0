/* Our declarations of the FMI 3.0 co-simulation binary interface: platform types, status and enum values,
   the importer's callbacks and every function an FMU exports. Compiles as C and as C++; the FMU runtime
   defines the functions, the importer takes their types with decltype. */
#ifndef SELFTUNE_FMI_FMI3_H
#define SELFTUNE_FMI_FMI3_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "selftune/fmi/fmi_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The handles here are all plain void*, so the compiler cannot tell an instance from an
   environment or a snapshot. Even the address of an fmi3FMUState converts silently to an
   fmi3FMUState, and calls that take one or the other need care. */
typedef void* fmi3Instance;
typedef void* fmi3InstanceEnvironment;
typedef void* fmi3FMUState;
/* The same type as fmi3UInt32, so a reference and a value can be swapped without a diagnostic. In
   FMI 3.0 a reference is unique over the variables of every type, unlike FMI 2, where each base
   type has its own numbering. */
typedef uint32_t fmi3ValueReference;
typedef float fmi3Float32;
typedef double fmi3Float64;
typedef int8_t fmi3Int8;
typedef uint8_t fmi3UInt8;
typedef int16_t fmi3Int16;
typedef uint16_t fmi3UInt16;
typedef int32_t fmi3Int32;
typedef uint32_t fmi3UInt32;
typedef int64_t fmi3Int64;
typedef uint64_t fmi3UInt64;
/* A real bool, which is why C needs stdbool.h above. FMI 2 passes its booleans as int, so arrays
   of the two cannot be shared or cast into each other. */
typedef bool fmi3Boolean;
typedef char fmi3Char;
typedef const fmi3Char* fmi3String;
typedef uint8_t fmi3Byte;
/* A bare pointer without a length; the binary accessors therefore carry a separate valueSizes
   array. */
typedef const fmi3Byte* fmi3Binary;
/* The same type as fmi3Boolean, just as fmi3Byte is the same as fmi3UInt8. C++ overloads or
   template specialisations for both names of such a pair would collide. */
typedef bool fmi3Clock;

/* Passed and returned as int: unscoped enums with the values in order from 0. */
typedef enum { fmi3OK, fmi3Warning, fmi3Discard, fmi3Error, fmi3Fatal } fmi3Status;
/* The order is part of the binary interface: fmi3Independent is 0 and fmi3Dependent is 5.
   Inserting or reordering a name would change what an already built FMU or importer understands. */
typedef enum {
    fmi3Independent, fmi3Constant, fmi3Fixed, fmi3Tunable, fmi3Discrete, fmi3Dependent
} fmi3DependencyKind;
/* An interval read beside fmi3IntervalNotYetKnown (0) is not usable yet; fmi3IntervalChanged (2)
   marks a new value. */
typedef enum { fmi3IntervalNotYetKnown, fmi3IntervalUnchanged, fmi3IntervalChanged } fmi3IntervalQualifier;

/* The importer's callbacks; any may be null, and then is never called. The message is final text. */
typedef void (*fmi3LogMessageCallback)(fmi3InstanceEnvironment instanceEnvironment, fmi3Status status,
                                       fmi3String category, fmi3String message);
/* Data flows both ways: the first six arguments inform the importer, and the last two are pointers
   through which it answers. The value behind earlyReturnTime counts when earlyReturnRequested has
   been set to true. */
typedef void (*fmi3IntermediateUpdateCallback)(fmi3InstanceEnvironment instanceEnvironment,
                                               fmi3Float64 intermediateUpdateTime,
                                               fmi3Boolean intermediateVariableSetRequested,
                                               fmi3Boolean intermediateVariableGetAllowed,
                                               fmi3Boolean intermediateStepFinished, fmi3Boolean canReturnEarly,
                                               fmi3Boolean* earlyReturnRequested, fmi3Float64* earlyReturnTime);
/* The environment is the sole argument, so the call does not say which clock it concerns; the
   importer has to query the clocks of the instance. */
typedef void (*fmi3ClockUpdateCallback)(fmi3InstanceEnvironment instanceEnvironment);
/* Neither this callback nor its unlock counterpart gets an environment, so the importer cannot
   tell from the arguments which instance is calling. Each lock has to be matched by an unlock. */
typedef void (*fmi3LockPreemptionCallback)(void);
typedef void (*fmi3UnlockPreemptionCallback)(void);

/* A string literal: it cannot be tested in an #if, and at run time it has to be compared by
   content, not by pointer. */
#define SELFTUNE_FMI3_VERSION "3.0"

/* Version and logging */
SELFTUNE_FMI_API const char* fmi3GetVersion(void);
/* nCategories is the length of categories; the array holds const pointers to const text, so the
   FMU may modify neither. */
SELFTUNE_FMI_API fmi3Status fmi3SetDebugLogging(fmi3Instance instance, fmi3Boolean loggingOn, size_t nCategories,
                                                const fmi3String categories[]);

/* Instantiation */
SELFTUNE_FMI_API fmi3Instance fmi3InstantiateModelExchange(fmi3String instanceName, fmi3String instantiationToken,
                                                           fmi3String resourcePath, fmi3Boolean visible,
                                                           fmi3Boolean loggingOn,
                                                           fmi3InstanceEnvironment instanceEnvironment,
                                                           fmi3LogMessageCallback logMessage);
/* There is no fmi3Status here: a null result means failure, and the reason can come through
   logMessage. The four flags in a row share one type, so a swapped pair compiles. eventModeUsed
   decides which mode follows initialization, and resourcePath is a file path, where FMI 2 passed a
   URI. */
SELFTUNE_FMI_API fmi3Instance fmi3InstantiateCoSimulation(
    fmi3String instanceName, fmi3String instantiationToken, fmi3String resourcePath, fmi3Boolean visible,
    fmi3Boolean loggingOn, fmi3Boolean eventModeUsed, fmi3Boolean earlyReturnAllowed,
    const fmi3ValueReference requiredIntermediateVariables[], size_t nRequiredIntermediateVariables,
    fmi3InstanceEnvironment instanceEnvironment, fmi3LogMessageCallback logMessage,
    fmi3IntermediateUpdateCallback intermediateUpdate);
/* lockPreemption and unlockPreemption have identical function types, so passing them in the wrong
   order compiles and would invert the locking. */
SELFTUNE_FMI_API fmi3Instance fmi3InstantiateScheduledExecution(
    fmi3String instanceName, fmi3String instantiationToken, fmi3String resourcePath, fmi3Boolean visible,
    fmi3Boolean loggingOn, fmi3InstanceEnvironment instanceEnvironment, fmi3LogMessageCallback logMessage,
    fmi3ClockUpdateCallback clockUpdate, fmi3LockPreemptionCallback lockPreemption,
    fmi3UnlockPreemptionCallback unlockPreemption);
/* Returns nothing, and the handle is dangling afterwards. Snapshots have to be released first,
   since fmi3FreeFMUState still needs the instance. */
SELFTUNE_FMI_API void fmi3FreeInstance(fmi3Instance instance);

/* Life cycle */
SELFTUNE_FMI_API fmi3Status fmi3EnterInitializationMode(fmi3Instance instance, fmi3Boolean toleranceDefined,
                                                        fmi3Float64 tolerance, fmi3Float64 startTime,
                                                        fmi3Boolean stopTimeDefined, fmi3Float64 stopTime);
/* Closes what fmi3EnterInitializationMode opened. A co-simulation instance then continues in event
   mode if it was created with eventModeUsed, and otherwise goes straight to step mode. */
SELFTUNE_FMI_API fmi3Status fmi3ExitInitializationMode(fmi3Instance instance);
SELFTUNE_FMI_API fmi3Status fmi3EnterEventMode(fmi3Instance instance);
SELFTUNE_FMI_API fmi3Status fmi3Terminate(fmi3Instance instance);
/* Keeps the instance but takes it back to its condition after instantiation, so a new run has to
   pass through initialization mode again. This spares the importer a free and a second
   instantiation. */
SELFTUNE_FMI_API fmi3Status fmi3Reset(fmi3Instance instance);

/* Getters and setters of every type */
#define SELFTUNE_FMI3_ACCESSORS(T)                                                                          \
    SELFTUNE_FMI_API fmi3Status fmi3Get##T(fmi3Instance instance, const fmi3ValueReference valueReferences[], \
                                           size_t nValueReferences, fmi3##T values[], size_t nValues);       \
    SELFTUNE_FMI_API fmi3Status fmi3Set##T(fmi3Instance instance, const fmi3ValueReference valueReferences[], \
                                           size_t nValueReferences, const fmi3##T values[], size_t nValues);
/* The argument is pasted into both the function names and the element type: Float32 declares
   fmi3GetFloat32 and fmi3SetFloat32 on arrays of fmi3Float32, so a type fmi3Float32 must exist.
   The macro brings its own semicolons. nValues is separate because a variable may be an array: one
   scalar and one 3-element variable give nValueReferences 2 and nValues 4. Binary and Clock have
   other signatures and are declared by hand below. */
SELFTUNE_FMI3_ACCESSORS(Float32)
SELFTUNE_FMI3_ACCESSORS(Float64)
SELFTUNE_FMI3_ACCESSORS(Int8)
SELFTUNE_FMI3_ACCESSORS(UInt8)
SELFTUNE_FMI3_ACCESSORS(Int16)
SELFTUNE_FMI3_ACCESSORS(UInt16)
SELFTUNE_FMI3_ACCESSORS(Int32)
SELFTUNE_FMI3_ACCESSORS(UInt32)
SELFTUNE_FMI3_ACCESSORS(Int64)
SELFTUNE_FMI3_ACCESSORS(UInt64)
SELFTUNE_FMI3_ACCESSORS(Boolean)
SELFTUNE_FMI3_ACCESSORS(String)
#undef SELFTUNE_FMI3_ACCESSORS
SELFTUNE_FMI_API fmi3Status fmi3GetBinary(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                          size_t nValueReferences, size_t valueSizes[], fmi3Binary values[],
                                          size_t nValues);
/* valueSizes[i] is the byte count of values[i], and nValues is the length of both arrays. The
   getter fills in the sizes, whereas here they are const input. */
SELFTUNE_FMI_API fmi3Status fmi3SetBinary(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                          size_t nValueReferences, const size_t valueSizes[],
                                          const fmi3Binary values[], size_t nValues);
/* No nValues, unlike the other getters: a clock is a scalar, so values has one element per
   reference. */
SELFTUNE_FMI_API fmi3Status fmi3GetClock(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                         size_t nValueReferences, fmi3Clock values[]);
SELFTUNE_FMI_API fmi3Status fmi3SetClock(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                         size_t nValueReferences, const fmi3Clock values[]);

/* Dependencies */
SELFTUNE_FMI_API fmi3Status fmi3GetNumberOfVariableDependencies(fmi3Instance instance,
                                                                fmi3ValueReference valueReference,
                                                                size_t* nDependencies);
/* The four arrays run in parallel with nDependencies entries each, so the caller asks
   fmi3GetNumberOfVariableDependencies first and allocates from its answer. Entry k links one
   element of dependent to one element of independents[k]. Element indices start at 1, and 0 stands
   for the whole variable. */
SELFTUNE_FMI_API fmi3Status fmi3GetVariableDependencies(fmi3Instance instance, fmi3ValueReference dependent,
                                                        size_t elementIndicesOfDependent[],
                                                        fmi3ValueReference independents[],
                                                        size_t elementIndicesOfIndependents[],
                                                        fmi3DependencyKind dependencyKinds[], size_t nDependencies);

/* Snapshots of the instance's state */
SELFTUNE_FMI_API fmi3Status fmi3GetFMUState(fmi3Instance instance, fmi3FMUState* FMUState);
/* Takes the handle by value and leaves the snapshot alive, so the same one can be restored
   repeatedly, for example to retry a step with a smaller size. */
SELFTUNE_FMI_API fmi3Status fmi3SetFMUState(fmi3Instance instance, fmi3FMUState FMUState);
/* Takes the address of the handle, unlike fmi3SetFMUState, so that the caller's variable can be
   set to null after the release. */
SELFTUNE_FMI_API fmi3Status fmi3FreeFMUState(fmi3Instance instance, fmi3FMUState* FMUState);
/* Comes before fmi3SerializeFMUState: the caller allocates a buffer of the size reported here and
   passes that size along. */
SELFTUNE_FMI_API fmi3Status fmi3SerializedFMUStateSize(fmi3Instance instance, fmi3FMUState FMUState, size_t* size);
SELFTUNE_FMI_API fmi3Status fmi3SerializeFMUState(fmi3Instance instance, fmi3FMUState FMUState,
                                                  fmi3Byte serializedState[], size_t size);
/* Creates a snapshot handle from the bytes; it still has to be applied with fmi3SetFMUState and
   released with fmi3FreeFMUState. */
SELFTUNE_FMI_API fmi3Status fmi3DeserializeFMUState(fmi3Instance instance, const fmi3Byte serializedState[],
                                                    size_t size, fmi3FMUState* FMUState);

/* Partial derivatives */
SELFTUNE_FMI_API fmi3Status fmi3GetDirectionalDerivative(fmi3Instance instance, const fmi3ValueReference unknowns[],
                                                         size_t nUnknowns, const fmi3ValueReference knowns[],
                                                         size_t nKnowns, const fmi3Float64 seed[], size_t nSeed,
                                                         fmi3Float64 sensitivity[], size_t nSensitivity);
/* The parameter list equals that of fmi3GetDirectionalDerivative, but seed and sensitivity trade
   lengths. With 2 scalar unknowns and 3 scalar knowns, the directional call has nSeed 3 and
   nSensitivity 2; this one has nSeed 2 and nSensitivity 3. */
SELFTUNE_FMI_API fmi3Status fmi3GetAdjointDerivative(fmi3Instance instance, const fmi3ValueReference unknowns[],
                                                     size_t nUnknowns, const fmi3ValueReference knowns[],
                                                     size_t nKnowns, const fmi3Float64 seed[], size_t nSeed,
                                                     fmi3Float64 sensitivity[], size_t nSensitivity);

/* Configuration mode */
SELFTUNE_FMI_API fmi3Status fmi3EnterConfigurationMode(fmi3Instance instance);
SELFTUNE_FMI_API fmi3Status fmi3ExitConfigurationMode(fmi3Instance instance);

/* Clocks */
SELFTUNE_FMI_API fmi3Status fmi3GetIntervalDecimal(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                   size_t nValueReferences, fmi3Float64 intervals[],
                                                   fmi3IntervalQualifier qualifiers[]);
/* The interval in seconds is counters[i] / resolutions[i]: 1 and 1000 mean 0.001 s, which a binary
   floating-point number cannot hold exactly. */
SELFTUNE_FMI_API fmi3Status fmi3GetIntervalFraction(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                    size_t nValueReferences, fmi3UInt64 counters[],
                                                    fmi3UInt64 resolutions[], fmi3IntervalQualifier qualifiers[]);
SELFTUNE_FMI_API fmi3Status fmi3GetShiftDecimal(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                size_t nValueReferences, fmi3Float64 shifts[]);
SELFTUNE_FMI_API fmi3Status fmi3GetShiftFraction(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                 size_t nValueReferences, fmi3UInt64 counters[],
                                                 fmi3UInt64 resolutions[]);
SELFTUNE_FMI_API fmi3Status fmi3SetIntervalDecimal(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                   size_t nValueReferences, const fmi3Float64 intervals[]);
SELFTUNE_FMI_API fmi3Status fmi3SetIntervalFraction(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                    size_t nValueReferences, const fmi3UInt64 counters[],
                                                    const fmi3UInt64 resolutions[]);
SELFTUNE_FMI_API fmi3Status fmi3SetShiftDecimal(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                size_t nValueReferences, const fmi3Float64 shifts[]);
SELFTUNE_FMI_API fmi3Status fmi3SetShiftFraction(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                 size_t nValueReferences, const fmi3UInt64 counters[],
                                                 const fmi3UInt64 resolutions[]);

/* Discrete states */
SELFTUNE_FMI_API fmi3Status fmi3EvaluateDiscreteStates(fmi3Instance instance);
/* Every argument after the instance is a result. The importer repeats the call while
   discreteStatesNeedUpdate comes back true, and reads nextEventTime when nextEventTimeDefined is
   true. */
SELFTUNE_FMI_API fmi3Status fmi3UpdateDiscreteStates(fmi3Instance instance, fmi3Boolean* discreteStatesNeedUpdate,
                                                     fmi3Boolean* terminateSimulation,
                                                     fmi3Boolean* nominalsOfContinuousStatesChanged,
                                                     fmi3Boolean* valuesOfContinuousStatesChanged,
                                                     fmi3Boolean* nextEventTimeDefined, fmi3Float64* nextEventTime);

/* Model-exchange calls */
SELFTUNE_FMI_API fmi3Status fmi3EnterContinuousTimeMode(fmi3Instance instance);
SELFTUNE_FMI_API fmi3Status fmi3CompletedIntegratorStep(fmi3Instance instance,
                                                        fmi3Boolean noSetFMUStatePriorToCurrentPoint,
                                                        fmi3Boolean* enterEventMode, fmi3Boolean* terminateSimulation);
/* In model exchange the solver belongs to the importer, so it hands over time here and the states
   through fmi3SetContinuousStates before it asks for derivatives. */
SELFTUNE_FMI_API fmi3Status fmi3SetTime(fmi3Instance instance, fmi3Float64 time);
SELFTUNE_FMI_API fmi3Status fmi3SetContinuousStates(fmi3Instance instance, const fmi3Float64 continuousStates[],
                                                    size_t nContinuousStates);
SELFTUNE_FMI_API fmi3Status fmi3GetContinuousStateDerivatives(fmi3Instance instance, fmi3Float64 derivatives[],
                                                              size_t nContinuousStates);
SELFTUNE_FMI_API fmi3Status fmi3GetEventIndicators(fmi3Instance instance, fmi3Float64 eventIndicators[],
                                                   size_t nEventIndicators);
SELFTUNE_FMI_API fmi3Status fmi3GetContinuousStates(fmi3Instance instance, fmi3Float64 continuousStates[],
                                                    size_t nContinuousStates);
SELFTUNE_FMI_API fmi3Status fmi3GetNominalsOfContinuousStates(fmi3Instance instance, fmi3Float64 nominals[],
                                                              size_t nContinuousStates);
SELFTUNE_FMI_API fmi3Status fmi3GetNumberOfEventIndicators(fmi3Instance instance, size_t* nEventIndicators);
/* Gives the nContinuousStates that sizes the arrays of the state, derivative and nominal calls. */
SELFTUNE_FMI_API fmi3Status fmi3GetNumberOfContinuousStates(fmi3Instance instance, size_t* nContinuousStates);

/* Co-simulation */
SELFTUNE_FMI_API fmi3Status fmi3EnterStepMode(fmi3Instance instance);
/* orders has no length of its own: orders[i] belongs to valueReferences[i], so both have
   nValueReferences elements. */
SELFTUNE_FMI_API fmi3Status fmi3GetOutputDerivatives(fmi3Instance instance, const fmi3ValueReference valueReferences[],
                                                     size_t nValueReferences, const fmi3Int32 orders[],
                                                     fmi3Float64 values[], size_t nValues);
/* The status alone does not tell how far the step got. From point 2.0 with size 0.5, an early
   return at 2.3 sets earlyReturn and a lastSuccessfulTime of 2.3, and the next step has to start
   there, not at 2.5. */
SELFTUNE_FMI_API fmi3Status fmi3DoStep(fmi3Instance instance, fmi3Float64 currentCommunicationPoint,
                                       fmi3Float64 communicationStepSize,
                                       fmi3Boolean noSetFMUStatePriorToCurrentPoint, fmi3Boolean* eventHandlingNeeded,
                                       fmi3Boolean* terminateSimulation, fmi3Boolean* earlyReturn,
                                       fmi3Float64* lastSuccessfulTime);

/* Scheduled execution */
SELFTUNE_FMI_API fmi3Status fmi3ActivateModelPartition(fmi3Instance instance, fmi3ValueReference clockReference,
                                                       fmi3Float64 activationTime);

#ifdef __cplusplus
}
#endif

#endif
