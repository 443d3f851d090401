/* Blinks an LED on PB0 at 1 Hz: LED and a 330 ohm resistor from PB0 to ground.
 * Built for the ATmega8 (pin 14) and the ATtiny13 (pin 5), each on its factory clock. */
#include <avr/io.h>
#include <util/delay.h>

#define LED_BIT PB0

int main(void)
{
    DDRB |= _BV(LED_BIT);
    for (;;) {
        PORTB ^= _BV(LED_BIT);
        _delay_ms(500);
    }
}
