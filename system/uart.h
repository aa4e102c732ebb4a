// The UART driver as the firmware uses it: open a port with its settings and a
// receive callback, write bytes. The target links the SoC's driver; the host
// port implements it over a tty, a pty or a loopback TCP connection.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { H_UART_ID_0 = 0, H_UART_ID_2 = 1, H_UART_ID_MAX = 2 } E_UartId;
typedef enum {
    H_UART_WORDLENGTH_5B = 0,
    H_UART_WORDLENGTH_6B = 1,
    H_UART_WORDLENGTH_8B = 2,
    H_UART_WORDLENGTH_MAX = 3
} E_UartWordLen;
typedef enum { H_UART_STOPBITS_1 = 0, H_UART_STOPBITS_2 = 1, H_UART_STOPBITS_MAX = 2 } E_UartStopBits;
typedef enum { H_UART_PARITY_NO = 0, H_UART_PARITY_EVEN = 1, H_UART_PARITY_ODD = 2, H_UART_PARITY_MAX = 3 } E_UartParity;
typedef enum { H_UART_MODE_TX = 1, H_UART_MODE_RX = 2, H_UART_MODE_TX_RX = 3 } E_UartMode;
typedef enum { H_UART_IT_TXE = 0, H_UART_IT_RXNE = 1, H_UART_IT_TXE_RXNE = 2, H_UART_IT_MAX = 3 } E_UartIT;
typedef enum {
    H_UART_HWCONTROL_NONE = 0,
    H_UART_HWCONTROL_RTS = 1,
    H_UART_HWCONTROL_CTS = 2,
    H_UART_HWCONTROL_RTS_CTS = 3,
    H_UART_HWCONTROL_MAX = 4
} E_UartHWCtrl;

typedef struct {
    E_UartId ID;
    uint32_t BaudRate;
    E_UartWordLen WordLength;
    E_UartStopBits StopBits;
    E_UartParity Parity;
    E_UartMode Mode;
    E_UartIT IT;
    E_UartHWCtrl HwFlowCtl;
} T_UartParams;

/* Called once per received byte, in order, in the driver's receive context
 * (an interrupt on the target, a reader thread on the host): keep it short. */
typedef void (*HAL_UART_RxCallback)(uint8_t Data);

/* Opens the port named by pParams->ID (closing it first if open). 0, or a
 * negative error number: -22 bad settings, -101 the line could not be opened. */
int HAL_UART_Open(T_UartParams *pParams, HAL_UART_RxCallback pRxCallback);
/* Sends Len bytes in order. Timeout: ms to wait for room in the transmitter,
 * 0 for the driver's default. 0 when every byte was handed to the line, -22 bad
 * arguments or port not open for sending, -62 no room in time, -70 write failed. */
int HAL_UART_Write(E_UartId ID, uint8_t *pBuf, uint16_t Len, uint32_t Timeout);
/* Stops reception (no callback runs once it returns) and releases the port. 0, or -22. */
int HAL_UART_Close(E_UartId ID);

#ifdef __cplusplus
}
#endif
