// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/widgets/localisation.h"

#include "protocol/field_text.h"
#include "support/text.h"

#include <array>

namespace quorvin::ui {

using protocol::ascii_upper;

namespace {

// One text in the six languages. The tables below are filled by position, so the order of these
// fields is the order of the strings in every table: English, German, Spanish, French, Italian,
// Hungarian. A string left out would leave a null pointer, which in_language() must not turn into
// a std::string. A further language needs a field at the end, a string in each table and a
// comparison in in_language().
struct Translations {
    // Also the text for a language without a field of its own.
    const char* en;
    const char* de;
    const char* es;
    const char* fr;
    const char* it;
    const char* hu;
};

// Letter for letter as the product has always shown them.
const Translations& translations_of(LocKey key)
{
    // The instruction on the user side, set by arrange_user_side() and replaced if the brand file
    // has a "text_user" entry. Like the other tables it is a function-local static, so the
    // returned reference stays valid after the call. The accented letters reach the window through
    // QString::fromStdString(), which expects UTF-8, so this source has to keep that encoding.
    static const Translations user_hint{
        "Please tell your partner the displayed numbers if you are waiting for a connection.",
        "Bitte teilen Sie Ihrem Partner die angezeigte Verbindungsnummer mit.",
        "Por favor, dígale a su partner los números que aperecen, si usted está esperando para una conexión.",
        "Merci de communiquer les numéros suivants `a votre interlocuteur.",
        "Si prega di comunicare al suo partner i numeri visualizzati, se si e in attesa di una connessione.",
        "Kérem, mondja meg a partnerének a kiírt számokat, ha csatlakozásra vár.",
    };
    // Used twice on the admin side: as the caption of the connect button and, through
    // admin_instruction(), as the quoted word in the instruction. One table keeps the two the
    // same.
    static const Translations connect{
        "Connect...", "Verbinden...", "Conectar...", "Connexion...", "Collegare...", "Csatlakozás...",
    };
    // The first part of the admin instruction. Each string ends with an opening quotation mark,
    // because admin_instruction() puts the button caption directly after it.
    static const Translations admin_prompt{
        "Ask your partner for the connection numbers, then press \"",
        "Bitte fragen Sie die Verbindungsnummer Ihres Partners ein und klicken sie auf \"",
        "Pídale a su partner para los números de conexión, entonces pulse \"",
        "Demandez les numéros `a votre interlocuteur, puis appuyez sur \"",
        "Chiedere del suo partner per i numeri di connessione, quindi premere \"",
        "Kérdezze meg a partnerétől a kapcsolódási számokat, majd nyomjon \"",
    };
    // Closes the quotation opened by admin_prompt. It is a table of its own because Hungarian adds
    // the object ending "-t" to the quoted word, while the other languages need just the mark.
    static const Translations admin_prompt_end{"\"", "\"", "\"", "\"", "\"", "\"-t"};
    // The tooltip of the exit picture and the text of the exit menu entry, unless the brand file
    // has an exit caption.
    static const Translations exit{"Exit", "Beenden", "Salida", "Quitter", "Uscire", "Kilép"};
    // Shown by connect1Click() when the number, with its dashes taken out, has the wrong length.
    // The nine is written into each string and not filled in from connection_number_digits, so a
    // change of that constant needs a change of all six.
    static const Translations bad_number{
        "Error! The connection number length is not 9 characters.",
        "Fehler! Die Verbindung Nummer Länge ist nicht 9 Zeichen.",
        "Error! El número de conexión no es de 9 caracteres.",
        "Erreur ! Le numéro saisi doit avoir une longueur de 9 chiffres.",
        "Errore! Il numero di connessione non é di 9 caratteri.",
        "Hiba! A kapcsolódási szám hossza nem kilenc számjegy.",
    };
    // The user side on a Wayland desktop whose screen cannot be captured.
    static const Translations desktop_not_shared{
        "This desktop cannot be shared yet. Please log out, choose an X11 session (Xorg) on the login screen "
        "and start this program again.",
        "Dieser Desktop kann noch nicht freigegeben werden. Bitte melden Sie sich ab, wählen Sie bei der Anmeldung "
        "eine X11-Sitzung (Xorg) und starten Sie dieses Programm erneut.",
        "Este escritorio todavía no se puede compartir. Cierre la sesión, elija una sesión X11 (Xorg) al iniciar "
        "sesión y vuelva a abrir este programa.",
        "Ce bureau ne peut pas encore être partagé. Fermez la session, choisissez une session X11 (Xorg) à la "
        "connexion et relancez ce programme.",
        "Questo desktop non può ancora essere condiviso. Esca dalla sessione, scelga una sessione X11 (Xorg) "
        "all'accesso e avvii di nuovo questo programma.",
        "Ez az asztal még nem osztható meg. Kérem, jelentkezzen ki, bejelentkezéskor válasszon X11-munkamenetet "
        "(Xorg), majd indítsa újra ezt a programot.",
    };
    // The user side after the person refused the sharing in the desktop's own dialog.
    static const Translations sharing_refused{
        "Screen sharing was not allowed, so nothing was shared. To get help, start this program again and allow "
        "sharing in the desktop's dialog.",
        "Die Bildschirmfreigabe wurde nicht erlaubt, daher wurde nichts freigegeben. Um Hilfe zu erhalten, starten "
        "Sie dieses Programm erneut und erlauben Sie die Freigabe im Dialog des Desktops.",
        "No se permitió compartir la pantalla, así que no se ha compartido nada. Para recibir ayuda, vuelva a abrir "
        "este programa y permita compartir en el diálogo del escritorio.",
        "Le partage de l'écran n'a pas été autorisé, rien n'a donc été partagé. Pour obtenir de l'aide, relancez ce "
        "programme et autorisez le partage dans la fenêtre du bureau.",
        "La condivisione dello schermo non è stata consentita, quindi non è stato condiviso nulla. Per ricevere "
        "assistenza, avvii di nuovo questo programma e consenta la condivisione nella finestra del desktop.",
        "A képernyő megosztása nem lett engedélyezve, így semmi sem lett megosztva. Ha segítséget szeretne, indítsa "
        "újra ezt a programot, és engedélyezze a megosztást az asztal ablakában.",
    };
    // The admin side, after Connect: nobody joined on the number within the connecting notice's time.
    static const Translations nobody_answered{
        "Nobody answered on the number %1. Please check the number with your partner and try again.",
        "Unter der Nummer %1 hat sich niemand gemeldet. Bitte prüfen Sie die Nummer mit Ihrem Partner und versuchen "
        "Sie es erneut.",
        "Nadie respondió en el número %1. Compruebe el número con su compañero y vuelva a intentarlo.",
        "Personne n'a répondu au numéro %1. Vérifiez le numéro avec votre interlocuteur et réessayez.",
        "Nessuno ha risposto al numero %1. Verifichi il numero con il suo partner e riprovi.",
        "Ezen a számon senki sem válaszolt: %1. Kérem, ellenőrizze a számot a partnerével, és próbálja újra.",
    };
    // The admin side: the person closed their window, or their side broke.
    static const Translations ended_by_partner{
        "The session was ended on the other side.",     "Die Sitzung wurde auf der anderen Seite beendet.",
        "La sesión se cerró en el otro lado.",          "La session a été fermée de l'autre côté.",
        "La sessione è stata chiusa dall'altra parte.", "A munkamenetet a másik oldalon befejezték.",
    };
    // The admin side: the person's desktop shares the picture but granted no pointer or keyboard.
    static const Translations view_only_admin{
        "You can see your partner's screen, but you cannot control it: their desktop allowed no mouse or keyboard. "
        "To control it, ask your partner to start the program again and allow remote control in the desktop's "
        "dialog.",
        "Sie sehen den Bildschirm Ihres Partners, können ihn aber nicht bedienen: Sein Desktop hat Maus und Tastatur "
        "nicht freigegeben. Um ihn zu bedienen, bitten Sie Ihren Partner, das Programm erneut zu starten und im Dialog "
        "des Desktops die Fernsteuerung zu erlauben.",
        "Puede ver la pantalla de su compañero, pero no puede controlarla: su escritorio no permitió el ratón ni el "
        "teclado. Para controlarla, pida a su compañero que vuelva a abrir el programa y permita el control remoto en "
        "el diálogo del escritorio.",
        "Vous voyez l'écran de votre interlocuteur, mais vous ne pouvez pas le contrôler : son bureau n'a autorisé ni "
        "la souris ni le clavier. Pour le contrôler, demandez-lui de relancer le programme et d'autoriser le contrôle "
        "à distance dans la fenêtre du bureau.",
        "Può vedere lo schermo del suo partner, ma non può controllarlo: il suo desktop non ha consentito mouse e "
        "tastiera. Per controllarlo, chieda al suo partner di avviare di nuovo il programma e di consentire il "
        "controllo remoto nella finestra del desktop.",
        "Látja a partnere képernyőjét, de nem tudja irányítani: az asztala nem engedélyezte az egeret és a "
        "billentyűzetet. Az irányításhoz kérje meg a partnerét, hogy indítsa újra a programot, és engedélyezze a "
        "távvezérlést az asztal ablakában.",
    };
    // There is no default branch, so a compiler that checks switches over enums can point out a
    // key that was added without a table.
    switch (key) {
    case LocKey::loc_user_hint: return user_hint;
    case LocKey::loc_connect: return connect;
    case LocKey::loc_admin_prompt: return admin_prompt;
    case LocKey::loc_admin_prompt_end: return admin_prompt_end;
    case LocKey::loc_exit: return exit;
    case LocKey::loc_bad_number: return bad_number;
    case LocKey::loc_desktop_not_shared: return desktop_not_shared;
    case LocKey::loc_sharing_refused: return sharing_refused;
    case LocKey::loc_nobody_answered: return nobody_answered;
    case LocKey::loc_ended_by_partner: return ended_by_partner;
    case LocKey::loc_view_only_admin: return view_only_admin;
    }
    // Reached only by a value that matches no case above. Returning some table keeps the function
    // from ending without a result.
    return exit;
}

// The same scheme for the notices. The type of the key selects the overload, so loc_text() and
// notice_text() can both call translations_of() and still reach separate sets of tables.
const Translations& translations_of(NoticeKey key)
{
    // The status while a connection is being made, and the table returned for a key that matches
    // no case.
    static const Translations connecting{
        "Connecting to the service ...",        "Verbindung zum Dienst wird hergestellt ...",
        "Conectando con el servicio ...",       "Connexion au service en cours ...",
        "Connessione al servizio in corso ...", "Kapcsolódás a szolgáltatáshoz ...",
    };
    // The place of the host is marked by "%1", which notice_text() fills in. Its position is free,
    // as the Hungarian text with its brackets shows, but each string should hold it once, since a
    // single occurrence is replaced.
    static const Translations unreachable{
        "The service at %1 cannot be reached. Trying again ...",
        "Der Dienst unter %1 ist nicht erreichbar. Es wird erneut versucht ...",
        "No se puede acceder al servicio en %1. Se vuelve a intentar ...",
        "Impossible de joindre le service à %1. Nouvel essai en cours ...",
        "Il servizio %1 non è raggiungibile. Nuovo tentativo in corso ...",
        "A szolgáltatás (%1) nem érhető el. Újrapróbálkozás ...",
    };
    // Differs from the unreachable notice in naming no host, so show_link_status() passes none
    // with it.
    static const Translations not_answering{
        "The service does not answer. Trying again ...",
        "Der Dienst antwortet nicht. Es wird erneut versucht ...",
        "El servicio no responde. Se vuelve a intentar ...",
        "Le service ne répond pas. Nouvel essai en cours ...",
        "Il servizio non risponde. Nuovo tentativo in corso ...",
        "A szolgáltatás nem válaszol. Újrapróbálkozás ...",
    };
    // Set by show_sharing_notice() after the launch and again on later ticks while the session
    // runs. It tells the person that closing the window ends the sharing, which stop_sharing_now()
    // has to keep true.
    static const Translations screen_shown{
        "Your screen is being shown to your helper. Close this window to stop.",
        "Ihr Bildschirm wird Ihrem Helfer gezeigt. Schließen Sie dieses Fenster, um das zu beenden.",
        "Su pantalla se está mostrando a la persona que le ayuda. Cierre esta ventana para terminar.",
        "Votre écran est montré à la personne qui vous aide. Fermez cette fenêtre pour arrêter.",
        "Il suo schermo viene mostrato a chi la aiuta. Chiuda questa finestra per interrompere.",
        "A képernyőjét most látja a segítője. A leállításhoz zárja be ezt az ablakot.",
    };
    // Not shown alone: show_sharing_notice() adds it on a new line below screen_shown when the
    // server note reports viewing without control.
    static const Translations view_only{
        "Your helper can see your screen but cannot use it.",
        "Ihr Helfer kann Ihren Bildschirm sehen, aber nicht bedienen.",
        "La persona que le ayuda puede ver su pantalla, pero no usarla.",
        "La personne qui vous aide peut voir votre écran, mais pas l'utiliser.",
        "Chi la aiuta può vedere il suo schermo, ma non può usarlo.",
        "A segítője látja a képernyőjét, de nem tudja kezelni.",
    };
    // Takes the place of the number and the instruction when a session ends without a picture. The
    // window stays open in that case, which is why the text asks the person to close it.
    static const Translations no_picture{
        "Your desktop sent no picture, so your helper could not see your screen. Close this window and start "
        "this program again.",
        "Ihr Desktop hat kein Bild gesendet, daher konnte Ihr Helfer Ihren Bildschirm nicht sehen. Schließen Sie "
        "dieses Fenster und starten Sie das Programm erneut.",
        "Su escritorio no envió ninguna imagen, así que la persona que le ayuda no pudo ver su pantalla. Cierre "
        "esta ventana y vuelva a abrir el programa.",
        "Votre bureau n'a envoyé aucune image : la personne qui vous aide n'a pas pu voir votre écran. Fermez "
        "cette fenêtre et relancez le programme.",
        "Il desktop non ha inviato alcuna immagine, quindi chi la aiuta non ha potuto vedere il suo schermo. "
        "Chiuda questa finestra e avvii di nuovo il programma.",
        "Az asztal nem küldött képet, ezért a segítője nem látta a képernyőjét. Zárja be ezt az ablakot, és "
        "indítsa újra a programot.",
    };
    // Without a default branch here as well, so a new notice key that lacks a case can be reported
    // at compile time.
    switch (key) {
    case NoticeKey::connecting: return connecting;
    case NoticeKey::unreachable: return unreachable;
    case NoticeKey::not_answering: return not_answering;
    case NoticeKey::screen_shown: return screen_shown;
    case NoticeKey::view_only: return view_only;
    case NoticeKey::no_picture: return no_picture;
    }
    return connecting;
}

// Begins with English and replaces it on an exact match, so an unknown code such as "PT" and an
// empty one both give English. The comparison is by capital letters: "de" would not find the
// German text. detect_language() delivers its codes in that form.
std::string in_language(const Translations& t, const std::string& lang)
{
    std::string text = t.en;
    if (lang == "DE")
        text = t.de;
    if (lang == "ES")
        text = t.es;
    if (lang == "FR")
        text = t.fr;
    if (lang == "IT")
        text = t.it;
    if (lang == "HU")
        text = t.hu;
    return text;
}

} // namespace

// Returns the text as stored, placeholders included. The "%1" in loc_nobody_answered is still
// there afterwards, so whoever shows that text has to put the number in.
std::string loc_text(LocKey key, const std::string& lang) { return in_language(translations_of(key), lang); }

// Puts the host in place of the first "%1"; a text without one comes back unchanged and the host
// is ignored. With the host "relay", the English unreachable notice begins "The service at relay
// cannot be reached."
std::string notice_text(NoticeKey key, const std::string& lang, const std::string& host)
{
    std::string text = in_language(translations_of(key), lang);
    // The 2 is the length of "%1". The search is not repeated, so a "%1" inside the host itself
    // would stay as it is.
    if (const auto at = text.find("%1"); at != std::string::npos)
        text.replace(at, 2, host);
    return text;
}

// Looks at the first preference alone and does not check that a translation exists. For "pt-BR"
// followed by "de-DE" the result is "PT", which in_language() then shows as English, not German.
std::string detect_language(const std::vector<std::string>& preferred)
{
    if (preferred.empty())
        return "EN";
    const std::string& first = preferred.front();
    // Cuts at the first dash or underscore, so "de-AT" and "de_DE" both give "DE". Without either,
    // find_first_of() returns npos and substr() takes the whole entry: "hu" gives "HU".
    const std::string language = ascii_upper(first.substr(0, first.find_first_of("-_")));
    // An entry that is empty or starts with a separator leaves nothing before the cut, and English
    // is used.
    return language.empty() ? "EN" : language;
}

// Builds the admin side's instruction from three texts in the same language, then a blank line and
// the web address. In English the first line ends with: then press "Connect...". In Hungarian it
// ends with: nyomjon "Csatlakozás..."-t. A side text from the brand file later replaces the whole
// of it, the address included.
std::string admin_instruction(const std::string& lang, const std::string& product_web_address)
{
    return loc_text(LocKey::loc_admin_prompt, lang) + loc_text(LocKey::loc_connect, lang) +
           loc_text(LocKey::loc_admin_prompt_end, lang) + "\n" + "\n" + product_web_address;
}

} // namespace quorvin::ui
