// SPDX-License-Identifier: GPL-2.0-or-later
// The page's language and texts: the admin kit's texts come from texts.json (made from the kit's
// own table at build time); these few are the page's own, for what only a web service meets.

export const languages = ['EN', 'DE', 'ES', 'FR', 'IT', 'HU'];

// As the kit chooses: the first preferred language's letters, upper-cased, cut before "-" or "_".
export function detectLanguage(preferred) {
  const first = (preferred && preferred[0]) || '';
  const code = first.split(/[-_]/)[0].replace(/[^A-Za-z]/g, '').toUpperCase();
  return languages.includes(code) ? code : 'EN';
}

export const pageTexts = {
  EN: {
    busy: 'The support service is busy. Please try again in a minute.',
    guessing: 'Too many numbers found nobody. Please wait a minute, check the number with your partner and try again.',
    unreachable: 'The support service cannot reach its broker or repeater. Please try again later.',
    tunnel_failed: 'The connection to your partner failed because it was not enciphered as expected.',
  },
  DE: {
    busy: 'Der Support-Dienst ist ausgelastet. Bitte versuchen Sie es in einer Minute erneut.',
    guessing: 'Zu viele Nummern haben niemanden erreicht. Bitte warten Sie eine Minute, prüfen Sie die Nummer mit Ihrem Partner und versuchen Sie es erneut.',
    unreachable: 'Der Support-Dienst erreicht seinen Vermittler oder Repeater nicht. Bitte versuchen Sie es später erneut.',
    tunnel_failed: 'Die Verbindung zu Ihrem Partner ist fehlgeschlagen, weil sie nicht wie erwartet verschlüsselt war.',
  },
  ES: {
    busy: 'El servicio de soporte está ocupado. Vuelva a intentarlo dentro de un minuto.',
    guessing: 'Demasiados números no encontraron a nadie. Espere un minuto, compruebe el número con su compañero y vuelva a intentarlo.',
    unreachable: 'El servicio de soporte no puede contactar con su intermediario o repetidor. Vuelva a intentarlo más tarde.',
    tunnel_failed: 'La conexión con su compañero falló porque no estaba cifrada como se esperaba.',
  },
  FR: {
    busy: 'Le service d\'assistance est occupé. Réessayez dans une minute.',
    guessing: 'Trop de numéros n\'ont trouvé personne. Attendez une minute, vérifiez le numéro avec votre interlocuteur et réessayez.',
    unreachable: 'Le service d\'assistance ne joint pas son intermédiaire ou son répéteur. Réessayez plus tard.',
    tunnel_failed: 'La connexion avec votre interlocuteur a échoué, car elle n\'était pas chiffrée comme prévu.',
  },
  IT: {
    busy: 'Il servizio di assistenza è occupato. Riprovi tra un minuto.',
    guessing: 'Troppi numeri non hanno trovato nessuno. Attenda un minuto, verifichi il numero con il suo partner e riprovi.',
    unreachable: 'Il servizio di assistenza non raggiunge il suo intermediario o ripetitore. Riprovi più tardi.',
    tunnel_failed: 'La connessione con il suo partner non è riuscita perché non era cifrata come previsto.',
  },
  HU: {
    busy: 'A támogatási szolgáltatás foglalt. Kérem, próbálja újra egy perc múlva.',
    guessing: 'Túl sok szám nem talált senkit. Kérem, várjon egy percet, ellenőrizze a számot a partnerével, és próbálja újra.',
    unreachable: 'A támogatási szolgáltatás nem éri el a közvetítőjét vagy az ismétlőjét. Kérem, próbálja újra később.',
    tunnel_failed: 'A kapcsolat a partnerével nem jött létre, mert nem a várt módon volt titkosítva.',
  },
};

// The number as the kit shows it in its texts: groups of three, a blank between them.
export function groupedNumber(number) {
  return number.replace(/(\d{3})(?=\d)/g, '$1 ');
}
