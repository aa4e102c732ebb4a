/* Start-up of the Cortex-M4 board image (mps2-an386 under qemu, or any
 * Cortex-M4 whose code starts at address 0). The vector table holds the initial
 * stack pointer and the reset handler; the reset handler copies .data from its
 * load address, then enters newlib's _start (rdimon), which clears .bss, runs
 * the constructors, reads the command line over semihosting and calls main. */
#include <stdint.h>

extern uint32_t __stack_top[];
extern uint32_t __data_load[];
extern uint32_t __data_start__[];
extern uint32_t __data_end__[];
extern void _start(void);

/* The board's tick source: SysTick wraps are counted here (see m4_board.h). */
volatile uint32_t m4_systick_wraps;

void m4_reset_handler(void) __attribute__((noreturn, used));
void m4_fault_handler(void);
void m4_systick_handler(void);

void m4_reset_handler(void) {
    const uint32_t *src = __data_load;
    for (uint32_t *dst = __data_start__; dst < __data_end__;) *dst++ = *src++;
    /* Let the FPU run, in case any code uses it (the library is built soft-float). */
    *(volatile uint32_t *)0xE000ED88u |= 0xFu << 20;
    __asm volatile("dsb\n isb");
    _start();
    for (;;) {
    }
}

/* A fault ends the run with a status the test runner cannot mistake for success. */
void m4_fault_handler(void) {
    /* angel_SWIreason_ReportException, ADP_Stopped_RunTimeErrorUnknown */
    register uint32_t r0 __asm("r0") = 0x18;
    register uint32_t r1 __asm("r1") = 0x20023;
    __asm volatile("bkpt 0xab" : : "r"(r0), "r"(r1) : "memory");
    for (;;) {
    }
}

void m4_systick_handler(void) { m4_systick_wraps++; }

typedef void (*vector_t)(void);

__attribute__((section(".vectors"), used)) const vector_t m4_vectors[16] = {
    (vector_t)(uintptr_t)__stack_top,
    m4_reset_handler,
    m4_fault_handler, /* NMI */
    m4_fault_handler, /* HardFault */
    m4_fault_handler, /* MemManage */
    m4_fault_handler, /* BusFault */
    m4_fault_handler, /* UsageFault */
    0, 0, 0, 0,
    m4_fault_handler, /* SVCall */
    m4_fault_handler, /* DebugMon */
    0,
    m4_fault_handler, /* PendSV */
    m4_systick_handler,
};
