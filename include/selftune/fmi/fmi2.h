/* Our declarations of the FMI 2.0 co-simulation binary interface: platform types, status and enum values,
   the importer's callback structure and every function an FMU exports (the model-exchange ones too).
   Compiles as C and as C++; the FMU runtime defines the functions, the importer takes their types with
   decltype. */
#ifndef SELFTUNE_FMI_FMI2_H
#define SELFTUNE_FMI_FMI2_H

#include <stddef.h>

#include "selftune/fmi/fmi_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An opaque handle: fmi2Instantiate returns it and the calls on that instance take it first. Being
   void* like the two types below it, a mix-up between them compiles without complaint. */
typedef void* fmi2Component;
typedef void* fmi2ComponentEnvironment;
typedef void* fmi2FMUstate;
/* A key, not an array index. It is unique only within one base type, so a Real and an Integer may
   share a number and the getter called decides which is meant. */
typedef unsigned int fmi2ValueReference;
typedef double fmi2Real;
typedef int fmi2Integer;
typedef int fmi2Boolean; /* four bytes, unlike FMI 3's */
typedef char fmi2Char;
typedef const fmi2Char* fmi2String;
typedef char fmi2Byte;

#define SELFTUNE_FMI2_TRUE 1
#define SELFTUNE_FMI2_FALSE 0
#define SELFTUNE_FMI2_VERSION "2.0"
/* Tells the importer which platform types the binary was built with, so it has to stay in step
   with the typedefs above. */
#define SELFTUNE_FMI2_TYPES_PLATFORM "default"

/* The values 0 to 5 cross the binary interface, so the order is fixed. Severity rises only up to
   fmi2Fatal (4): fmi2Pending is 5, so a test such as status >= fmi2Error would also take a pending
   step for a failure. */
typedef enum { fmi2OK, fmi2Warning, fmi2Discard, fmi2Error, fmi2Fatal, fmi2Pending } fmi2Status;
typedef enum { fmi2ModelExchange, fmi2CoSimulation } fmi2Type;
/* The kind picks the getter: fmi2DoStepStatus goes with fmi2GetStatus, fmi2PendingStatus with the
   string one, fmi2LastSuccessfulTime with the real one and fmi2Terminated with the boolean one. */
typedef enum { fmi2DoStepStatus, fmi2PendingStatus, fmi2LastSuccessfulTime, fmi2Terminated } fmi2StatusKind;

/* The logger's message is a printf format followed by its arguments. */
typedef void (*fmi2CallbackLogger)(fmi2ComponentEnvironment componentEnvironment, fmi2String instanceName,
                                   fmi2Status status, fmi2String category, fmi2String message, ...);
/* Works like calloc, count first and memory zeroed: (3, 8) yields 24 zero bytes. What it returns
   goes back through fmi2CallbackFreeMemory, not free(). */
typedef void* (*fmi2CallbackAllocateMemory)(size_t nobj, size_t size);
typedef void (*fmi2CallbackFreeMemory)(void* obj);
typedef void (*fmi2StepFinished)(fmi2ComponentEnvironment componentEnvironment, fmi2Status status);

/* Valid only during fmi2Instantiate: the FMU keeps a copy. */
typedef struct {
    /* The importer fills this structure and the FMU reads it by offset, so the order of the fields
       is part of the binary interface. */
    fmi2CallbackLogger logger;
    fmi2CallbackAllocateMemory allocateMemory;
    fmi2CallbackFreeMemory freeMemory;
    fmi2StepFinished stepFinished;
    /* Handed back unchanged as the first argument of logger and stepFinished; it means something
       to the importer only. */
    fmi2ComponentEnvironment componentEnvironment;
} fmi2CallbackFunctions;

typedef struct {
    /* While this is true, the importer calls fmi2NewDiscreteStates again before it leaves event
       mode. */
    fmi2Boolean newDiscreteStatesNeeded;
    fmi2Boolean terminateSimulation;
    fmi2Boolean nominalsOfContinuousStatesChanged;
    fmi2Boolean valuesOfContinuousStatesChanged;
    fmi2Boolean nextEventTimeDefined;
    /* Meaningful only when nextEventTimeDefined is true. Five four-byte flags take 20 bytes, so
       where doubles are aligned to eight, four bytes of padding put this at offset 24. */
    fmi2Real nextEventTime;
} fmi2EventInfo;

/* Common to both interface types */
SELFTUNE_FMI_API const char* fmi2GetTypesPlatform(void);
SELFTUNE_FMI_API const char* fmi2GetVersion(void);
SELFTUNE_FMI_API fmi2Status fmi2SetDebugLogging(fmi2Component c, fmi2Boolean loggingOn, size_t nCategories,
                                                const fmi2String categories[]);
/* There is no status to return here: failure shows as a null component, with the reason going to
   the logger. */
SELFTUNE_FMI_API fmi2Component fmi2Instantiate(fmi2String instanceName, fmi2Type fmuType, fmi2String fmuGUID,
                                               fmi2String fmuResourceLocation,
                                               const fmi2CallbackFunctions* functions, fmi2Boolean visible,
                                               fmi2Boolean loggingOn);
SELFTUNE_FMI_API void fmi2FreeInstance(fmi2Component c);
/* tolerance and stopTime count only when the flag before each is true. Called before
   fmi2EnterInitializationMode. */
SELFTUNE_FMI_API fmi2Status fmi2SetupExperiment(fmi2Component c, fmi2Boolean toleranceDefined, fmi2Real tolerance,
                                                fmi2Real startTime, fmi2Boolean stopTimeDefined, fmi2Real stopTime);
SELFTUNE_FMI_API fmi2Status fmi2EnterInitializationMode(fmi2Component c);
SELFTUNE_FMI_API fmi2Status fmi2ExitInitializationMode(fmi2Component c);
SELFTUNE_FMI_API fmi2Status fmi2Terminate(fmi2Component c);
/* Puts the instance back as it was after fmi2Instantiate, so experiment setup and initialization
   have to be gone through again. */
SELFTUNE_FMI_API fmi2Status fmi2Reset(fmi2Component c);
/* vr and value run in parallel: with vr = {7, 2}, value[0] receives variable 7 and value[1]
   variable 2. */
SELFTUNE_FMI_API fmi2Status fmi2GetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Real value[]);
SELFTUNE_FMI_API fmi2Status fmi2GetInteger(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                           fmi2Integer value[]);
SELFTUNE_FMI_API fmi2Status fmi2GetBoolean(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                           fmi2Boolean value[]);
/* The strings stay the FMU's; the importer copies those it wants to keep beyond its next call. */
SELFTUNE_FMI_API fmi2Status fmi2GetString(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                          fmi2String value[]);
SELFTUNE_FMI_API fmi2Status fmi2SetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                        const fmi2Real value[]);
SELFTUNE_FMI_API fmi2Status fmi2SetInteger(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                           const fmi2Integer value[]);
SELFTUNE_FMI_API fmi2Status fmi2SetBoolean(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                           const fmi2Boolean value[]);
SELFTUNE_FMI_API fmi2Status fmi2SetString(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                          const fmi2String value[]);
/* FMUstate is read as well as written: null asks for a new state, while an earlier state is
   overwritten, so the importer must initialize the pointer. */
SELFTUNE_FMI_API fmi2Status fmi2GetFMUstate(fmi2Component c, fmi2FMUstate* FMUstate);
SELFTUNE_FMI_API fmi2Status fmi2SetFMUstate(fmi2Component c, fmi2FMUstate FMUstate);
SELFTUNE_FMI_API fmi2Status fmi2FreeFMUstate(fmi2Component c, fmi2FMUstate* FMUstate);
/* Gives the buffer length that fmi2SerializeFMUstate then needs as size. */
SELFTUNE_FMI_API fmi2Status fmi2SerializedFMUstateSize(fmi2Component c, fmi2FMUstate FMUstate, size_t* size);
SELFTUNE_FMI_API fmi2Status fmi2SerializeFMUstate(fmi2Component c, fmi2FMUstate FMUstate,
                                                  fmi2Byte serializedState[], size_t size);
SELFTUNE_FMI_API fmi2Status fmi2DeSerializeFMUstate(fmi2Component c, const fmi2Byte serializedState[], size_t size,
                                                    fmi2FMUstate* FMUstate);
/* Computes the Jacobian times dvKnown without forming the matrix: for y = 3a + 2b and dvKnown =
   {1, 0.5}, dvUnknown is 4. */
SELFTUNE_FMI_API fmi2Status fmi2GetDirectionalDerivative(fmi2Component c, const fmi2ValueReference vUnknown_ref[],
                                                         size_t nUnknown, const fmi2ValueReference vKnown_ref[],
                                                         size_t nKnown, const fmi2Real dvKnown[],
                                                         fmi2Real dvUnknown[]);

/* Co-simulation */
SELFTUNE_FMI_API fmi2Status fmi2SetRealInputDerivatives(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                                        const fmi2Integer order[], const fmi2Real value[]);
SELFTUNE_FMI_API fmi2Status fmi2GetRealOutputDerivatives(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                                         const fmi2Integer order[], fmi2Real value[]);
/* Advances from the given point by the step size: 0.2 and 0.1 end at 0.3. A true last argument
   promises no return to a state before the current point, so the FMU may drop what it kept for
   that. */
SELFTUNE_FMI_API fmi2Status fmi2DoStep(fmi2Component c, fmi2Real currentCommunicationPoint,
                                       fmi2Real communicationStepSize, fmi2Boolean noSetFMUStatePriorToCurrentPoint);
/* Applies only to a step that returned fmi2Pending. */
SELFTUNE_FMI_API fmi2Status fmi2CancelStep(fmi2Component c);
SELFTUNE_FMI_API fmi2Status fmi2GetStatus(fmi2Component c, const fmi2StatusKind s, fmi2Status* value);
SELFTUNE_FMI_API fmi2Status fmi2GetRealStatus(fmi2Component c, const fmi2StatusKind s, fmi2Real* value);
SELFTUNE_FMI_API fmi2Status fmi2GetIntegerStatus(fmi2Component c, const fmi2StatusKind s, fmi2Integer* value);
SELFTUNE_FMI_API fmi2Status fmi2GetBooleanStatus(fmi2Component c, const fmi2StatusKind s, fmi2Boolean* value);
SELFTUNE_FMI_API fmi2Status fmi2GetStringStatus(fmi2Component c, const fmi2StatusKind s, fmi2String* value);

/* Model exchange */
SELFTUNE_FMI_API fmi2Status fmi2EnterEventMode(fmi2Component c);
SELFTUNE_FMI_API fmi2Status fmi2NewDiscreteStates(fmi2Component c, fmi2EventInfo* eventInfo);
SELFTUNE_FMI_API fmi2Status fmi2EnterContinuousTimeMode(fmi2Component c);
SELFTUNE_FMI_API fmi2Status fmi2CompletedIntegratorStep(fmi2Component c, fmi2Boolean noSetFMUStatePriorToCurrentPoint,
                                                        fmi2Boolean* enterEventMode, fmi2Boolean* terminateSimulation);
SELFTUNE_FMI_API fmi2Status fmi2SetTime(fmi2Component c, fmi2Real time);
SELFTUNE_FMI_API fmi2Status fmi2SetContinuousStates(fmi2Component c, const fmi2Real x[], size_t nx);
/* Element i is the derivative of element i in the vector of fmi2SetContinuousStates, so both must
   keep the same order and nx. */
SELFTUNE_FMI_API fmi2Status fmi2GetDerivatives(fmi2Component c, fmi2Real derivatives[], size_t nx);
/* The importer watches these values for a change of sign between steps to locate state events. */
SELFTUNE_FMI_API fmi2Status fmi2GetEventIndicators(fmi2Component c, fmi2Real eventIndicators[], size_t ni);
SELFTUNE_FMI_API fmi2Status fmi2GetContinuousStates(fmi2Component c, fmi2Real x[], size_t nx);
SELFTUNE_FMI_API fmi2Status fmi2GetNominalsOfContinuousStates(fmi2Component c, fmi2Real x_nominal[], size_t nx);

#ifdef __cplusplus
}
#endif

#endif
