// The pages the driver serves for the video figures.
#include "pages.h"

namespace kb {

// The play page of the sample video made to play on, and to report its
// frames to kTickPath. The same page for every subject. It plays on by
// seeking back shortly before the end, not with the loop attribute: with
// that, the engine's player on this GStreamer now and then stops at the loop
// point for seconds (one to six times a minute, over HTTP only), and a
// subject that happened to stall would look thrifty.
std::string playing_page(std::string html) {
    const std::string report =
        "<script>(function(){var v=document.querySelector('video');"
        "if(v)v.addEventListener('timeupdate',function(){if(v.currentTime>v.duration-0.4)v.currentTime=0;});})();"
        "setInterval(function(){var v=document.querySelector('video');"
        "if(v)new Image().src='/bench-tick?f='+(v.getVideoPlaybackQuality?v.getVideoPlaybackQuality().totalVideoFrames:-1)"
        "+'&t='+v.currentTime.toFixed(2)+'&p='+(v.paused?1:0)+'&e='+(v.error?v.error.code:0)+'&n='+Date.now();"
        "},500);</script>";
    auto end = html.rfind("</body>");
    html.insert(end == std::string::npos ? html.size() : end, report);
    return html;
}

// A play page whose video, the sample, plays on and goes to full screen on a
// double-click (every second click of a run) and leaves it on the key Q, as
// a player's own button would.
std::string full_screen_page() {
    return "<!doctype html><html><body style='margin:0;background:#000'>"
           "<video id=v src='/media/sample.webm' autoplay muted width=854 height=488 style='display:block'></video>"
           "<script>var v=document.getElementById('v');"
           "v.addEventListener('timeupdate',function(){if(v.currentTime>v.duration-0.4)v.currentTime=0;});"
           // On a busy machine the last moments may pass with no time update:
           // the clip then ends and stops, and is started again.
           "v.addEventListener('ended',function(){v.currentTime=0;v.play();});"
           // Entered on every second click of a run of clicks rather than
           // on 'dblclick' alone: after some entries the engine counts the
           // next double-click on from the one before (its clicks come as
           // the third and fourth), and no 'dblclick' comes. What became of
           // each, for an entry that did not enter: the bench prints the
           // page's reports.
           "v.addEventListener('click',function(e){if(e.detail<2||e.detail%2)return;"
           "if(document.fullscreenElement){fetch('/fs-report?already');return;}"
           "v.requestFullscreen().then(function(){fetch('/fs-report?granted');},"
           "function(e){fetch('/fs-report?refused-'+e.name);});});"
           "['mousedown','mouseup','click','dblclick'].forEach(function(t){document.addEventListener(t,function(e){"
           "fetch('/fs-report?'+t+'-'+e.detail);},true);});"
           "document.addEventListener('keydown',function(e){"
           "if(e.key=='q'&&document.fullscreenElement)document.exitFullscreen();});"
           "</script></body></html>";
}

}  // namespace kb
