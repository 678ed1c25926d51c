// Interface texts in English, Spanish, German and Portuguese (Brazil); "both" shows English and Spanish.
import { load, save } from "./storage";

export type Lang = "en" | "es" | "de" | "pt" | "both";
export const LANGS: [Lang, string][] = [
  ["en", "English"],
  ["es", "Español"],
  ["de", "Deutsch"],
  ["pt", "Português (Brasil)"],
  ["both", "EN + ES"],
];

// key: [en, es, de?, pt?]
const D: Record<string, [string, string, string?, string?]> = {
  "tab.home": ["Home", "Inicio", "Start", "Início"],
  "tab.race": ["Live", "En vivo", "Live", "Ao vivo"],
  "tab.analysis": ["Analysis", "Análisis", "Analyse", "Análise"],
  "tab.settings": ["Settings", "Ajustes", "Einstellungen", "Ajustes"],
  "tab.account": ["Account", "Cuenta", "Konto", "Conta"],
  "view.home": ["Home", "Inicio", "Start", "Início"],
  "view.live": ["Live", "En vivo", "Live", "Ao vivo"],
  "view.field": ["Standings", "Clasificación", "Wertung", "Classificação"],
  "view.engineer": ["Engineer", "Ingeniero", "Renningenieur", "Engenheiro"],
  "view.tyres": ["Tyres", "Neumáticos", "Reifen", "Pneus"],
  "view.overlays": ["Overlays", "Overlays", "Overlays", "Overlays"],
  "view.data": ["Data", "Datos", "Daten", "Dados"],
  "view.fulltelemetry": ["Full telemetry", "Telemetría completa", "Volle Telemetrie", "Telemetria completa"],
  "view.settings": ["Settings", "Ajustes", "Einstellungen", "Ajustes"],
  "tab.season": ["Season", "Temporada", "Saison", "Temporada"],
  "view.share": ["Phone & sharing", "Móvil y compartir", "Handy & Teilen", "Celular e compartilhar"],
  "view.calendar": ["Calendar", "Calendario", "Kalender", "Calendário"],
  "view.series": ["Series", "Series", "Serien", "Séries"],
  "view.news": ["News", "Noticias", "News", "Notícias"],
  "view.account": ["iRacing", "iRacing", "iRacing", "iRacing"],
  "view.me": ["My account", "Mi cuenta", "Mein Konto", "Minha conta"],
  "view.cloudlaps": ["My races", "Mis carreras", "Meine Rennen", "Minhas corridas"],
  "view.races": ["Races", "Carreras", "Rennen", "Corridas"],
  "view.tracks": ["Tracks", "Circuitos", "Strecken", "Pistas"],
  "view.setups": ["Setups", "Setups", "Setups", "Setups"],
  "st.probe": ["Looking for Vantor…", "Buscando Vantor…", "Suche Vantor…", "Procurando o Vantor…"],
  "st.local": ["Not connected", "Sin conexión", "Nicht verbunden", "Sem conexão"],
  "st.offline": ["Offline", "Desconectado", "Offline", "Offline"],
  "st.waiting": ["Waiting for the sim", "Esperando al simulador", "Warte auf die Simulation", "Aguardando o simulador"],
  "st.live": ["Live", "En vivo", "Live", "Ao vivo"],
  "st.demo": ["Demo race", "Carrera demo", "Demo-Rennen", "Corrida demo"],
  "w.flag": ["Flags", "Banderas", "Flaggen", "Bandeiras"],
  "w.dash": ["Dash", "Tablero", "Dashboard", "Painel"],
  "w.timing": ["Timing", "Tiempos", "Zeiten", "Tempos"],
  "w.deltabar": ["Delta", "Delta", "Delta", "Delta"],
  "w.map": ["Track map", "Mapa", "Streckenkarte", "Mapa"],
  "w.relative": ["Relative", "Relativo", "Relativ", "Relativo"],
  "w.compare": ["Lap compare", "Comparar vueltas", "Rundenvergleich", "Comparar voltas"],
  "w.radar": ["Radar", "Radar", "Radar", "Radar"],
  "w.boost": ["Boost", "Boost", "Boost", "Boost"],
  "w.gg": ["G-G", "G-G", "G-G", "G-G"],
  "w.stats": ["Lap stats", "Estadísticas", "Rundenstatistik", "Estatísticas"],
  "w.inputs": ["Inputs", "Pedales", "Eingaben", "Comandos"],
  "w.fuel": ["Fuel", "Combustible", "Kraftstoff", "Combustível"],
  "w.pit": ["Pit stop", "Parada", "Boxenstopp", "Pit stop"],
  "w.sectors": ["Mini-sectors", "Minisectores", "Mini-Sektoren", "Minissetores"],
  "w.gaps": ["Gaps", "Diferencias", "Abstände", "Diferenças"],
  "w.incidents": ["Incidents", "Incidentes", "Vorfälle", "Incidentes"],
  "w.coach": ["Coach", "Coach", "Coach", "Coach"],
  "w.brakes": ["Braking points", "Puntos de frenada", "Bremspunkte", "Pontos de frenagem"],
  "w.radio": ["Radio", "Radio", "Funk", "Rádio"],
  "w.engine": ["Engine", "Motor", "Motor", "Motor"],
  "w.tyres": ["Tyres", "Neumáticos", "Reifen", "Pneus"],
  "w.standings": ["Standings", "Clasificación", "Wertung", "Classificação"],
  "w.telemetry": ["Telemetry", "Telemetría", "Telemetrie", "Telemetria"],
  "view.cars": ["Cars", "Coches", "Autos", "Carros"],
  "ov.windows": ["Overlay windows", "Ventanas overlay", "Overlay-Fenster", "Janelas de overlay"],
  "ov.open": ["Open", "Abrir", "Öffnen", "Abrir"],
  "ov.close": ["Close", "Cerrar", "Schließen", "Fechar"],
  "ov.isOpen": ["open", "abierto", "offen", "aberto"],
  "ov.closeAll": ["Close all", "Cerrar todos", "Alle schließen", "Fechar todos"],
  "ov.reset": ["Reset positions", "Restablecer posiciones", "Positionen zurücksetzen", "Redefinir posições"],
  "ov.auto": ["On track", "En pista", "Auf der Strecke", "Na pista"],
  "ov.autoHelp": ["Opens by itself when the car is on track", "Se abre sola con el coche en pista", "Öffnet sich, sobald das Auto auf der Strecke ist", "Abre sozinho com o carro na pista"],
  "ov.admin": ["Overlay windows are in development: they open only with an administrator account.", "Las ventanas overlay están en desarrollo: solo se abren con una cuenta de administrador.", "Overlay-Fenster sind in Entwicklung: Sie öffnen sich nur mit einem Administratorkonto.", "As janelas de overlay estão em desenvolvimento: só abrem com uma conta de administrador."],
  "ov.noDisplay": ["No screen for overlay windows on this computer.", "No hay pantalla para ventanas overlay en este equipo.", "Kein Bildschirm für Overlay-Fenster auf diesem Computer.", "Sem tela para janelas de overlay neste computador."],
  "ov.edit": ["Layout editing (overlays take clicks)", "Editar disposición (los overlays reciben clics)", "Layout bearbeiten (Overlays nehmen Klicks an)", "Editar layout (overlays recebem cliques)"],
  "ov.engine": ["Window kind", "Tipo de ventana", "Fensterart", "Tipo de janela"],
  "ov.webview": ["Vantor window", "Ventana de Vantor", "Vantor-Fenster", "Janela do Vantor"],
  "ov.edge": ["Chromium app window", "Ventana de app de Chromium", "Chromium-App-Fenster", "Janela de app do Chromium"],
  "ov.desktop": ["Start with the desktop session (minimised)", "Iniciar con la sesión de escritorio (minimizado)", "Mit der Desktop-Sitzung starten (minimiert)", "Iniciar com a sessão da área de trabalho (minimizado)"],
  "ov.screens": ["Screens", "Pantallas", "Bildschirme", "Telas"],
  "ov.screenHelp": ["Drag an overlay to move it and its corner to size it.", "Arrastra un overlay para moverlo y su esquina para cambiar su tamaño.", "Ziehe ein Overlay zum Verschieben und seine Ecke zum Vergrößern.", "Arraste um overlay para movê-lo e o canto para redimensioná-lo."],
  "car.title": ["Car profiles", "Perfiles de coche", "Autoprofile", "Perfis de carro"],
  "car.help": ["Each car can bring its own overlays: they open when you get in.", "Cada coche puede traer sus overlays: se abren al subirte.", "Jedes Auto kann eigene Overlays haben: Sie öffnen sich beim Einsteigen.", "Cada carro pode ter seus overlays: abrem quando você entra."],
  "car.autoNow": ["Overlays opening on track now", "Overlays que se abren en pista ahora", "Overlays, die jetzt auf der Strecke öffnen", "Overlays que abrem na pista agora"],
  "car.none": ["No cars yet: drive one and it appears here.", "Aún no hay coches: conduce uno y aparecerá aquí.", "Noch keine Autos: Fahre eines, dann erscheint es hier.", "Ainda sem carros: dirija um e ele aparece aqui."],
  "car.current": ["driving now", "conduciendo", "gerade gefahren", "dirigindo agora"],
  "car.noProfile": ["no profile", "sin perfil", "kein Profil", "sem perfil"],
  "car.keepOv": ["keeps the overlays", "mantiene los overlays", "behält die Overlays", "mantém os overlays"],
  "car.saved": ["saved", "guardado", "gespeichert", "salvo"],
  "car.saveOv": ["Save with these overlays", "Guardar con estos overlays", "Mit diesen Overlays speichern", "Salvar com estes overlays"],
  "car.saveNoOv": ["Save without overlays", "Guardar sin overlays", "Ohne Overlays speichern", "Salvar sem overlays"],
  "car.apply": ["Apply", "Aplicar", "Anwenden", "Aplicar"],
  "car.delete": ["Delete profile", "Borrar perfil", "Profil löschen", "Excluir perfil"],
  "car.forget": ["Forget", "Olvidar", "Vergessen", "Esquecer"],
  "car.general": ["General profile", "Perfil general", "Allgemeines Profil", "Perfil geral"],
  "car.pcOnly": ["Car profiles are kept on the PC that runs Vantor.", "Los perfiles de coche se gestionan en el PC con Vantor.", "Autoprofile werden am PC mit Vantor verwaltet.", "Perfis de carro ficam no PC que roda o Vantor."],
  "flag.green": ["Green", "Verde", "Grün", "Verde"],
  "flag.yellow": ["Yellow", "Amarilla", "Gelb", "Amarela"],
  "flag.blue": ["Blue", "Azul", "Blau", "Azul"],
  "flag.white": ["White: last lap", "Blanca: última vuelta", "Weiß: letzte Runde", "Branca: última volta"],
  "flag.chequered": ["Chequered", "A cuadros", "Zielflagge", "Quadriculada"],
  "flag.red": ["Red", "Roja", "Rot", "Vermelha"],
  "flag.black": ["Black", "Negra", "Schwarz", "Preta"],
  "flag.none": ["No flag", "Sin bandera", "Keine Flagge", "Sem bandeira"],
  "l.lap": ["Lap", "Vuelta", "Runde", "Volta"],
  "l.laps": ["Laps", "Vueltas", "Runden", "Voltas"],
  "l.best": ["Best", "Mejor", "Beste", "Melhor"],
  "l.last": ["Last", "Última", "Letzte", "Última"],
  "l.current": ["Current", "Actual", "Aktuell", "Atual"],
  "l.delta": ["Delta", "Delta", "Delta", "Delta"],
  "l.leader": ["Leader", "Líder", "Führung", "Líder"],
  "l.fuel": ["Fuel", "Combustible", "Kraftstoff", "Combustível"],
  "l.perLap": ["Per lap", "Por vuelta", "Pro Runde", "Por volta"],
  "l.lapsOfFuel": ["Laps of fuel", "Vueltas de combustible", "Runden Kraftstoff", "Voltas de combustível"],
  "l.toAdd": ["To add", "A añadir", "Nachtanken", "A adicionar"],
  "l.lapsLeft": ["Laps left", "Vueltas restantes", "Runden übrig", "Voltas restantes"],
  "l.tank": ["Tank", "Depósito", "Tank", "Tanque"],
  "l.window": ["Pit window", "Ventana de parada", "Boxenfenster", "Janela de pit"],
  "l.stops": ["Stops", "Paradas", "Stopps", "Paradas"],
  "l.rejoin": ["Rejoin", "Reincorporación", "Wiedereinstieg", "Retorno"],
  "l.near": ["near", "cerca de", "bei", "perto de"],
  "l.noStop": ["No stop needed", "No hace falta parar", "Kein Stopp nötig", "Sem parada"],
  "l.ideal": ["Ideal lap", "Vuelta ideal", "Ideale Runde", "Volta ideal"],
  "l.clear": ["CLEAR", "LIBRE", "FREI", "LIVRE"],
  "l.water": ["Water", "Agua", "Wasser", "Água"],
  "l.oil": ["Oil", "Aceite", "Öl", "Óleo"],
  "l.oilPress": ["Oil press.", "Pres. aceite", "Öldruck", "Pressão do óleo"],
  "l.voltage": ["Voltage", "Voltaje", "Spannung", "Voltagem"],
  "l.rpm": ["RPM", "RPM", "U/min", "RPM"],
  "l.air": ["Air", "Aire", "Luft", "Ar"],
  "l.track": ["Track", "Pista", "Strecke", "Pista"],
  "l.wear": ["Wear", "Desgaste", "Verschleiß", "Desgaste"],
  "l.press": ["Pressure", "Presión", "Druck", "Pressão"],
  "l.brakeLine": ["Brake line", "Línea de freno", "Bremsleitung", "Linha de freio"],
  "l.fullThrottle": ["Full throttle", "Gas a fondo", "Vollgas", "Acelerador total"],
  "l.braking": ["Braking", "Frenando", "Bremsen", "Frenando"],
  "l.coasting": ["Coasting", "Sin pedales", "Rollen", "Sem pedais"],
  "l.slip": ["Slip", "Deslizamiento", "Schlupf", "Deslizamento"],
  "l.incidents": ["Incidents", "Incidentes", "Vorfälle", "Incidentes"],
  "l.noIncidents": ["No incidents yet", "Sin incidentes", "Noch keine Vorfälle", "Sem incidentes"],
  "l.recording": ["Recording a reference lap", "Grabando una vuelta de referencia", "Referenzrunde wird aufgezeichnet", "Gravando volta de referência"],
  "l.nextCorner": ["Next corner", "Próxima curva", "Nächste Kurve", "Próxima curva"],
  "l.brakeIn": ["Brake in", "Frena en", "Bremsen in", "Frear em"],
  "l.traffic": ["traffic", "tráfico", "Verkehr", "tráfego"],
  "l.corner": ["Corner", "Curva", "Kurve", "Curva"],
  "l.lost": ["lost", "perdido", "verloren", "perdido"],
  "l.noTips": ["No time lost in braking zones", "Sin pérdidas en las frenadas", "Kein Zeitverlust beim Bremsen", "Sem perda nas frenagens"],
  "l.ahead": ["ahead", "delante", "vorne", "à frente"],
  "l.behind": ["behind", "detrás", "hinten", "atrás"],
  "l.value": ["Value", "Valor", "Wert", "Valor"],
  "l.name": ["Name", "Nombre", "Name", "Nome"],
  "l.unit": ["Unit", "Unidad", "Einheit", "Unidade"],
  "l.desc": ["Description", "Descripción", "Beschreibung", "Descrição"],
  "l.type": ["Type", "Tipo", "Typ", "Tipo"],
  "l.filter": ["Filter", "Filtrar", "Filter", "Filtrar"],
  "l.session": ["Session text", "Texto de sesión", "Sitzungstext", "Texto da sessão"],
  "l.snapshot": ["Snapshot", "Instantánea", "Momentaufnahme", "Instantâneo"],
  "l.weather": ["Weather", "Meteo", "Wetter", "Clima"],
  "l.classes": ["Classes", "Clases", "Klassen", "Classes"],
  "l.cars": ["Cars", "Coches", "Autos", "Carros"],
  "l.position": ["Position", "Posición", "Position", "Posição"],
  "l.gapAhead": ["Gap ahead", "Dif. delante", "Abstand vorne", "Dif. à frente"],
  "l.gapBehind": ["Gap behind", "Dif. detrás", "Abstand hinten", "Dif. atrás"],
  "l.edit": ["Edit layout", "Editar diseño", "Layout bearbeiten", "Editar layout"],
  "l.done": ["Done", "Listo", "Fertig", "Pronto"],
  "l.hide": ["Hide", "Ocultar", "Ausblenden", "Ocultar"],
  "l.show": ["Show", "Mostrar", "Einblenden", "Mostrar"],
  "l.hidden": ["Hidden widgets", "Widgets ocultos", "Ausgeblendete Widgets", "Widgets ocultos"],
  "l.moveLeft": ["Move earlier", "Mover antes", "Nach vorne", "Mover antes"],
  "l.moveRight": ["Move later", "Mover después", "Nach hinten", "Mover depois"],
  "l.widgetSettings": ["Widget settings", "Ajustes del widget", "Widget-Einstellungen", "Ajustes do widget"],
  "l.reset": ["Reset", "Restablecer", "Zurücksetzen", "Redefinir"],
  "l.language": ["Language", "Idioma", "Sprache", "Idioma"],
  "l.units": ["Units", "Unidades", "Einheiten", "Unidades"],
  "l.metric": ["Metric", "Métrico", "Metrisch", "Métrico"],
  "l.imperial": ["Imperial", "Imperial", "Imperial", "Imperial"],
  "l.theme": ["Theme", "Tema", "Design", "Tema"],
  "l.dark": ["Dark", "Oscuro", "Dunkel", "Escuro"],
  "l.light": ["Light", "Claro", "Hell", "Claro"],
  "l.system": ["System", "Sistema", "System", "Sistema"],
  "l.beepHere": ["Beeps on this screen", "Pitidos en esta pantalla", "Töne auf diesem Bildschirm", "Bipes nesta tela"],
  "l.version": ["Version", "Versión", "Version", "Versão"],
  "l.connection": ["Connection", "Conexión", "Verbindung", "Conexão"],
  "l.remoteNote": ["Engineer view: settings are kept in this browser only", "Vista de ingeniero: los ajustes quedan solo en este navegador", "Ingenieursansicht: Einstellungen nur in diesem Browser", "Visão do engenheiro: ajustes só neste navegador"],
  "l.localNote": ["No Vantor program answered: settings are kept in this browser", "Ningún programa Vantor respondió: los ajustes quedan en este navegador", "Kein Vantor-Programm antwortet: Einstellungen bleiben im Browser", "Nenhum Vantor respondeu: ajustes ficam neste navegador"],
  "l.pickLang": ["Choose your language", "Elige tu idioma", "Sprache wählen", "Escolha seu idioma"],
  "l.previews": ["Previews", "Vistas previas", "Vorschau", "Prévias"],
  "l.overlayNote": ["Overlays are small windows over the sim, one widget each. Opening them from here comes with the overlay manager; below is how each one looks.", "Los overlays son ventanitas sobre el simulador, un widget cada una. Abrirlas desde aquí llegará con el gestor de overlays; abajo se ve cómo queda cada una.", "Overlays sind kleine Fenster über der Simulation. Das Öffnen folgt mit der Overlay-Verwaltung; unten die Vorschau.", "Overlays são pequenas janelas sobre o simulador. Abri-las daqui virá com o gerenciador; abaixo, a prévia."],
  "l.opacity": ["Opacity", "Opacidad", "Deckkraft", "Opacidade"],
  "l.scale": ["Size", "Tamaño", "Größe", "Tamanho"],
  "l.lockOverlays": ["Click-through (locked)", "Bloqueadas (clic a través)", "Gesperrt (durchklickbar)", "Travadas (clique através)"],
  "l.autoStart": ["Open automatically on track", "Abrir al salir a pista", "Automatisch auf der Strecke öffnen", "Abrir automaticamente na pista"],
  "l.closeOnExit": ["Close when the sim exits", "Cerrar al salir del simulador", "Beim Beenden der Simulation schließen", "Fechar ao sair do simulador"],
  "l.notConnected": ["Not connected: start Vantor on your PC", "Sin conexión: abre Vantor en tu PC", "Nicht verbunden: Vantor am PC starten", "Sem conexão: abra o Vantor no PC"],
  "l.noData": ["No data yet", "Aún sin datos", "Noch keine Daten", "Ainda sem dados"],
  "l.dashboard": ["Dashboard", "Panel", "Übersicht", "Painel"],
  "l.sof": ["SoF", "SoF", "SoF", "SoF"],
  "l.track.temp": ["Track temp", "Temp. pista", "Streckentemp.", "Temp. pista"],
  "l.wet": ["Wetness", "Humedad", "Nässe", "Umidade"],
  "l.drs": ["DRS", "DRS", "DRS", "DRS"],
  "l.p2p": ["Push to pass", "Push to pass", "Push-to-Pass", "Push to pass"],
  "l.hybrid": ["Hybrid", "Híbrido", "Hybrid", "Híbrido"],
  "l.left": ["left", "restantes", "übrig", "restantes"],
  "l.add": ["Add", "Añadir", "Hinzufügen", "Adicionar"],
  "l.pick": ["Add a variable", "Añadir variable", "Variable hinzufügen", "Adicionar variável"],
  "l.remove": ["Remove", "Quitar", "Entfernen", "Remover"],
  "l.pitLoss": ["Pit-lane loss", "Pérdida en boxes", "Boxenverlust", "Perda no pit"],
  "wet.1": ["dry", "seco", "trocken", "seco"],
  "wet.2": ["mostly dry", "casi seco", "überwiegend trocken", "quase seco"],
  "wet.3": ["very light wet", "muy poco mojado", "sehr leicht nass", "muito levemente molhado"],
  "wet.4": ["light wet", "poco mojado", "leicht nass", "levemente molhado"],
  "wet.5": ["wet", "mojado", "nass", "molhado"],
  "wet.6": ["very wet", "muy mojado", "sehr nass", "muito molhado"],
  "wet.7": ["extreme wet", "extremadamente mojado", "extrem nass", "extremamente molhado"],
  "l.clean": ["Clean for", "Limpio desde hace", "Sauber seit", "Limpo há"],
  "l.thisLap": ["This lap", "Esta vuelta", "Diese Runde", "Esta volta"],
  "l.rain": ["Rain", "Lluvia", "Regen", "Chuva"],
  "l.declaredWet": ["wet declared", "declarada mojada", "nass erklärt", "declarada molhada"],
  "l.zones": ["braking zones", "zonas de frenada", "Bremszonen", "zonas de frenagem"],
  "l.estimate": ["estimated", "estimado", "geschätzt", "estimado"],
  "l.online": ["Connected to Vantor", "Conectado a Vantor", "Mit Vantor verbunden", "Conectado ao Vantor"],
  "l.session.none": ["No session", "Sin sesión", "Keine Sitzung", "Sem sessão"],
};

let lang: Lang = load<Lang>("lang", "en");
if (!LANGS.some(([k]) => k === lang)) lang = "en";

export function getLang(): Lang {
  return lang;
}

export function setLang(l: Lang): void {
  lang = l;
  save("lang", l);
}

export function hasChosenLang(): boolean {
  return load<string | null>("lang", null) != null;
}

function pick(e: [string, string, string?, string?], l: Lang): string {
  switch (l) {
    case "es":
      return e[1];
    case "de":
      return e[2] ?? e[0];
    case "pt":
      return e[3] ?? e[0];
    case "both":
      return e[0] === e[1] ? e[0] : e[0] + " / " + e[1];
    default:
      return e[0];
  }
}

/** The text of a key in the current language; the key itself when it is unknown. */
export function t(key: string): string {
  const e = D[key];
  return e ? pick(e, lang) : key;
}

/** Chooses between an English and a Spanish form given inline. */
export function tr(en: string, es: string): string {
  return pick([en, es], lang);
}

export function langCode(): string {
  return lang;
}
