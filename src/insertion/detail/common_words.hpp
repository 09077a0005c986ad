// The common words of each language the case rules know, lower-case and space-separated, in the
// order of the language codes (de en fr es it pt nl ru tr).
#pragma once

namespace orvi::insertion {

inline constexpr const char8_t* kCommonWords[] = {
    u8"ich wir du ihr er sie es das dies diese dieser dieses diesen diesem der die den dem des ein eine einer eines einen einem und oder aber denn sondern doch auch noch schon nur nicht kein keine keiner keines keinen keinem mit ohne für von zu zum zur bei nach vor über unter durch gegen aus in im ins an am auf als wie wenn weil dass damit obwohl ob bis seit während bevor nachdem falls so dann jetzt hier dort heute morgen gestern immer nie wieder bitte danke hallo gerne sehr mehr weniger etwas nichts alles alle man mich dich sich uns euch mein meine dein deine sein seine unser unsere euer eure ist sind bin bist seid war waren wird werden wurde wurden habe hast hat haben kann kannst können könnte muss müssen soll sollen sollte darf dürfen will wollen möchte geht kommt gibt macht",
    u8"i we you he she it they this that these those the a an and or but because if when while although as so then now here there please thanks hello my your our their his her its to from with without for of in on at by about into is are am was were be been have has had do does did can could should would will may might must not no yes also just only very more less some any all each what which who how why where let let's",
    u8"je tu il elle nous vous ils elles ce cette ces le la les un une des du de et ou mais car donc avec sans pour dans sur sous en au aux mon ma mes ton ta tes son sa ses notre votre leur leurs que qui quand comment pourquoi si alors ici est sont merci bonjour",
    u8"yo tú él ella nosotros nosotras vosotros ustedes ellos ellas el la los las un una unos unas y o pero porque con sin para por en de del al mi mis tu tus su sus nuestro nuestra que cuando como si entonces aquí es son gracias hola",
    u8"io tu lui lei noi voi loro il lo la i gli le un uno una e o ma perché con senza per in di da a al del mio mia tuo tua suo sua nostro nostra che quando come se allora qui è sono grazie ciao",
    u8"eu tu ele ela nós vocês eles elas o a os as um uma uns umas e ou mas porque com sem para por em de do da meu minha seu sua nosso nossa que quando como se então aqui é são obrigado obrigada olá",
    u8"ik jij je hij zij ze wij we jullie het dit dat deze die de een en of maar want omdat met zonder voor van in op aan naar mijn jouw zijn haar ons onze hun als wanneer hoe dan hier is ben bent zijn was waren dank hallo",
    u8"я ты он она оно мы вы они это этот эта эти и или но потому если когда как что чтобы с со без для в на из к у мой моя твой наш ваш его её их здесь там сейчас есть был была были будет будут спасибо привет",
    u8"ben sen o biz siz onlar bu şu ve veya ama çünkü eğer ile için bir benim senin bizim sizin onların burada şimdi nasıl ne neden merhaba teşekkür",
};

}  // namespace orvi::insertion
